#pragma once
// The value-or-error of the web-view layer: its errors are WebviewError texts, which callers either
// show as they stand or carry as the cause of a BootstrapError.

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "base/error.hpp"

namespace orvane::webview {

template <typename T>
class [[nodiscard]] Expected {
 public:
  Expected(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Expected(WebviewError error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  const WebviewError& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, WebviewError> state_;
};

template <>
class [[nodiscard]] Expected<void> {
 public:
  Expected() = default;
  Expected(WebviewError error) : error_(std::move(error)) {}
  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const WebviewError& error() const { return *error_; }

 private:
  std::optional<WebviewError> error_;
};

using Done = Expected<void>;

inline WebviewError error(std::string message) { return WebviewError{std::move(message)}; }

}  // namespace orvane::webview
