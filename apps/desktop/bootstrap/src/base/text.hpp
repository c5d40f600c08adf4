#pragma once
// Small text helpers shared by every module.

#include <string>
#include <string_view>

namespace orvane::text {

// The text without leading and trailing Unicode white space (UTF-8).
std::string_view trim_unicode_whitespace(std::string_view text);

bool is_valid_utf8(std::string_view text);

bool is_hex_digit(char c);
// True when the text is exactly `length` hexadecimal digits of either case.
bool is_hex_of_length(std::string_view text, std::size_t length);

std::string to_ascii_lower(std::string_view text);

// Lower-case hexadecimal of the bytes.
std::string hex_encode(std::string_view bytes);

}  // namespace orvane::text
