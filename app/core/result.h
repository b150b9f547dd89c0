#pragma once
// What every fallible operation of the application answers: a value, or the
// one user-facing failure text that explains why there is none. Result<void>
// is the same for operations that answer nothing when they succeed.

#include <string>
#include <utility>
#include <variant>

namespace quorvelin_core {

template <class T>
class Result {
 public:
  static Result success(T value) { return Result(std::in_place_index<0>, std::move(value)); }
  static Result failure(std::string message) { return Result(std::in_place_index<1>, std::move(message)); }

  bool ok() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }
  const T& value() const { return std::get<0>(state_); }
  T& value() { return std::get<0>(state_); }
  const std::string& message() const { return std::get<1>(state_); }

 private:
  template <std::size_t I, class V>
  Result(std::in_place_index_t<I> index, V&& v) : state_(index, std::forward<V>(v)) {}
  std::variant<T, std::string> state_;
};

template <>
class Result<void> {
 public:
  static Result success() { return Result(); }
  static Result failure(std::string message) { return Result(std::move(message)); }

  bool ok() const noexcept { return ok_; }
  explicit operator bool() const noexcept { return ok_; }
  const std::string& message() const { return message_; }

 private:
  Result() = default;
  explicit Result(std::string message) : ok_(false), message_(std::move(message)) {}
  bool ok_ = true;
  std::string message_;
};

}  // namespace quorvelin_core
