#pragma once
// Reading the JSON text of a page call.

#include <nlohmann/json.hpp>
#include <string_view>

namespace orvane::webview::detail {

// Objects and arrays in a page call nest at most this deep.
inline constexpr int kMaxMessageDepth = 32;

// The JSON of a page call; a discarded value when it is not JSON or nests deeper than the limit
// (the deeper containers are never built: the value's copy, comparison and output recurse).
nlohmann::json parse_invoke_message(std::string_view text);

}  // namespace orvane::webview::detail
