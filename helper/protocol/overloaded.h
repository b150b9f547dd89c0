// One visitor made of several lambdas, for std::visit over the contract's
// variants (requests, commands).

#pragma once

namespace qv::helper {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Clang before 17 deduces no aggregate's arguments on its own.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace qv::helper
