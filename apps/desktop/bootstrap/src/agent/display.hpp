#pragma once
// Text as the local tools show it: UTF-8 decoding with replacement, the hidden-character set,
// the display escaping of folder and path names, and the approval-text renderer.

#include <filesystem>
#include <string>
#include <string_view>

#include "agent/platform.hpp"

namespace orvane::agent {

// The bytes as text: each invalid UTF-8 sequence (maximal subpart) becomes U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Calls `visit(code_point)` for each character of valid UTF-8 text.
template <typename F>
void for_each_code_point(std::string_view text, F&& visit);

// U+0000-U+001F, U+007F-U+009F, U+061C, U+200B-U+200F, U+2028-U+202E, U+2060-U+206F, U+FEFF.
bool is_hidden_character(char32_t c);
// True when the (valid UTF-8) text holds a character of the hidden set.
bool has_hidden_character(std::string_view text);

// A character as UTF-8.
void append_utf8(std::string& out, char32_t c);

// The display escaping of a name: "\0" "\t" "\r" "\n", backslash before \ " ', and "\u{hex}" for a
// leading grapheme extender and for characters that are not printable.
std::string display_escape(std::string_view text);
// A path turned into text (invalid UTF-8 replaced), then escaped.
std::string display_escape_path(const std::filesystem::path& path);

inline constexpr std::string_view kTooLargeToDisplay =
    "Operation is too large to display in full. Use a smaller write or command";
inline constexpr std::size_t kApprovalLineWidth = 80;
inline constexpr std::size_t kApprovalMaxCharacters = 1200;
inline constexpr std::size_t kApprovalMaxLines = 14;

// The approval text of a write or command: hidden characters escaped, lines wrapped at 80; the
// failure kTooLargeToDisplay beyond 1200 characters or 14 lines.
TextResult<std::string> approval_message(std::string_view text);

// ---- inline definitions ----

namespace detail {
// Decodes one valid UTF-8 sequence; its length.
inline std::size_t decode_valid_utf8(std::string_view text, std::size_t at, char32_t& out) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(at);
  if (lead < 0x80) {
    out = lead;
    return 1;
  }
  std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  char32_t value = lead & (length == 2 ? 0x1F : length == 3 ? 0x0F : 0x07);
  for (std::size_t i = 1; i < length && at + i < text.size(); ++i) value = (value << 6) | (byte(at + i) & 0x3F);
  out = value;
  return length;
}
}  // namespace detail

template <typename F>
void for_each_code_point(std::string_view text, F&& visit) {
  std::size_t at = 0;
  while (at < text.size()) {
    char32_t c;
    at += detail::decode_valid_utf8(text, at, c);
    visit(c);
  }
}

}  // namespace orvane::agent
