#pragma once
// Small text helpers shared by every module.

#include <string>
#include <string_view>
#include <vector>

namespace orvane::text {

// The text without leading and trailing Unicode white space (UTF-8).
std::string_view trim_unicode_whitespace(std::string_view text);

bool is_valid_utf8(std::string_view text);

bool is_hex_digit(char c);
// True when the text is exactly `length` hexadecimal digits of either case.
bool is_hex_of_length(std::string_view text, std::size_t length);

std::string to_ascii_lower(std::string_view text);
// Whether the texts are the same once ASCII letters are taken in either case.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

// Lower-case hexadecimal of the bytes.
std::string hex_encode(std::string_view bytes);

// Every piece of the text between the separators, empty ones included: "a//b" gives "a", "", "b";
// an empty text gives one empty piece.
std::vector<std::string_view> split(std::string_view text, char separator);

}  // namespace orvane::text
