#pragma once
// The value-or-error of the web-view layer: its errors are WebviewError texts, which callers either
// show as they stand or carry as the cause of a BootstrapError.

#include <string>
#include <utility>

#include "base/error.hpp"

namespace orvane::webview {

template <typename T>
using Expected = BasicResult<T, WebviewError>;

using Done = Expected<void>;

inline WebviewError error(std::string message) { return WebviewError{std::move(message)}; }

}  // namespace orvane::webview
