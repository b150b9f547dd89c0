/*
 * Holds either a value of T (variant index 0) or an error of E (index 1) in one std::variant.
 * unexpected() wraps an error so that the converting constructor picks the error alternative, even
 * when T and E are the same type. Accessors assert which alternative is active, so calling value()
 * on an error is caught only in builds without NDEBUG. The void specialization keeps only an
 * optional error; an empty optional means success.
 */
#pragma once
// A small value-or-error type (C++20 has no std::expected). Used by every
// component for typed failures instead of exceptions.

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace qc {

template <class E>
struct Unexpected {
  E error;
};

template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& error) {
  return {std::forward<E>(error)};
}

template <class T, class E>
class [[nodiscard]] Expected {
 public:
  using value_type = T;
  using error_type = E;

  Expected()
    requires std::is_default_constructible_v<T>
      : state_(std::in_place_index<0>) {}
  Expected(const T& value) : state_(std::in_place_index<0>, value) {}
  Expected(T&& value) : state_(std::in_place_index<0>, std::move(value)) {}
  // G only needs to convert to E, so unexpected("text") can build an Expected whose E is
  // std::string.
  template <class G>
  Expected(Unexpected<G> failure) : state_(std::in_place_index<1>, std::move(failure.error)) {}

  bool has_value() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  T& value() & { assert(has_value()); return std::get<0>(state_); }
  const T& value() const& { assert(has_value()); return std::get<0>(state_); }
  // The rvalue overloads move the stored value out and leave a moved-from T behind.
  T&& value() && { assert(has_value()); return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { assert(!has_value()); return std::get<1>(state_); }
  const E& error() const& { assert(!has_value()); return std::get<1>(state_); }
  E&& error() && { assert(!has_value()); return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, E> state_;
};

// Expected<void, E>: success carries nothing. E need not be default-constructible.
template <class E>
class [[nodiscard]] Expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Expected() = default;
  template <class G>
  Expected(Unexpected<G> failure) : error_(std::move(failure.error)) {}

  bool has_value() const noexcept { return !error_.has_value(); }
  explicit operator bool() const noexcept { return has_value(); }
  void value() const { assert(has_value()); }

  E& error() & { assert(!has_value()); return *error_; }
  const E& error() const& { assert(!has_value()); return *error_; }
  E&& error() && { assert(!has_value()); return std::move(*error_); }

 private:
  std::optional<E> error_;
};

}  // namespace qc
