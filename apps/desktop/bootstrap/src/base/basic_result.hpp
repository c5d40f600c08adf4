#pragma once
// The one value-or-error template. Each layer names its own error type: Result<T> carries a
// BootstrapError, the web-view layer's Expected<T> a WebviewError, the local tools' TextResult<T>
// an ErrorText and the contract readers' ReadResult<T> a ReadError. Never "success" without a value.
//
// Passing an error up, for any of them:
//   ORVANE_TRY(expr);                     // returns expr's error, if it has one
//   ORVANE_ASSIGN_OR_RETURN(lhs, expr);   // returns expr's error, else `lhs = <its value>`
// The error returned is the one expr made, moved, so what it recorded (its call site included) stays
// as it was; it converts to the enclosing function's result whatever that result's value type is.
// `lhs` declares a variable (`auto x`) or names one already there; the value is moved into it.

#include <optional>
#include <utility>
#include <variant>

namespace orvane {

template <typename T, typename E>
class [[nodiscard]] BasicResult {
 public:
  BasicResult(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  BasicResult(E error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const E& error() const& { return std::get<1>(state_); }
  E&& error() && { return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, E> state_;
};

template <typename E>
class [[nodiscard]] BasicResult<void, E> {
 public:
  BasicResult() = default;
  BasicResult(E error) : error_(std::move(error)) {}

  static BasicResult success() { return BasicResult(); }

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const E& error() const& { return *error_; }
  E&& error() && { return std::move(*error_); }

 private:
  std::optional<E> error_;
};

}  // namespace orvane

#define ORVANE_RESULT_CONCAT_INNER(a, b) a##b
#define ORVANE_RESULT_CONCAT(a, b) ORVANE_RESULT_CONCAT_INNER(a, b)

#define ORVANE_TRY(...) ORVANE_TRY_IMPL(ORVANE_RESULT_CONCAT(orvane_try_, __COUNTER__), __VA_ARGS__)
#define ORVANE_TRY_IMPL(tmp, ...)                 \
  do {                                            \
    auto&& tmp = (__VA_ARGS__);                   \
    if (!tmp.ok()) return std::move(tmp).error(); \
  } while (false)

#define ORVANE_ASSIGN_OR_RETURN(lhs, ...) \
  ORVANE_ASSIGN_OR_RETURN_IMPL(ORVANE_RESULT_CONCAT(orvane_result_, __COUNTER__), lhs, __VA_ARGS__)
#define ORVANE_ASSIGN_OR_RETURN_IMPL(tmp, lhs, ...) \
  auto tmp = (__VA_ARGS__);                         \
  if (!tmp.ok()) return std::move(tmp).error();     \
  lhs = std::move(tmp).value()
