/*
 * Makes arbitrary bytes and text fit to show to a user. Raw bytes are first decoded with
 * replacement, which gives the valid UTF-8 that the code point loop relies on. Names then go
 * through the strict escaping, where anything unprintable becomes visible, while approval texts
 * keep their line feeds, escape only the hidden set and are wrapped and limited. Text over the
 * limits is refused rather than cut, so an approval never shows just a part.
 */
#include "agent/display.hpp"

#include <unicode/uchar.h>

namespace orvane::agent {

namespace {

void append_code_point_escape(std::string& out, char32_t c) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string digits;
  do {
    digits.insert(digits.begin(), kHex[c & 0xF]);
    c >>= 4;
  } while (c != 0);
  out += "\\u{" + digits + "}";
}

bool is_printable(char32_t c) {
  // The plain space is in the space separator category rejected below, so it has to be accepted
  // first; other spaces, such as U+00A0, are escaped.
  if (c == U' ') return true;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR: return false;
    default: return true;
  }
}

// The length of the valid UTF-8 sequence at `at`, or of its maximal invalid subpart (as a negative).
long sequence_length(std::string_view bytes, std::size_t at) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  unsigned char lead = byte(at);
  if (lead < 0x80) return 1;
  std::size_t width;
  // Limits for the second byte only. Lead bytes E0 and F0 raise the lower one to exclude overlong
  // forms, ED lowers the upper one to exclude surrogates, and F4 to stop at U+10FFFF.
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    width = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    width = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    width = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return -1;
  }
  for (std::size_t i = 1; i < width; ++i) {
    // Bytes accepted so far form one invalid unit: a text ending in E2 82 returns -2 and gets a
    // single replacement character. The result is never zero, so the caller's loop always
    // advances.
    if (at + i >= bytes.size()) return -static_cast<long>(i);
    unsigned char next = byte(at + i);
    unsigned char min = i == 1 ? low : 0x80;
    unsigned char max = i == 1 ? high : 0xBF;
    if (next < min || next > max) return -static_cast<long>(i);
  }
  return static_cast<long>(width);
}

}  // namespace

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t at = 0;
  while (at < bytes.size()) {
    long length = sequence_length(bytes, at);
    if (length > 0) {
      out.append(bytes.substr(at, static_cast<std::size_t>(length)));
      at += static_cast<std::size_t>(length);
    } else {
      out += "\xEF\xBF\xBD";
      at += static_cast<std::size_t>(-length);
    }
  }
  return out;
}

bool is_hidden_character(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0x061C || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF;
}

bool has_hidden_character(std::string_view text) {
  bool found = false;
  for_each_code_point(text, [&](char32_t c) { found = found || is_hidden_character(c); });
  return found;
}

std::string display_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool first = true;
  for_each_code_point(text, [&](char32_t c) {
    switch (c) {
      case U'\0': out += "\\0"; break;
      case U'\t': out += "\\t"; break;
      case U'\r': out += "\\r"; break;
      case U'\n': out += "\\n"; break;
      case U'\\': out += "\\\\"; break;
      case U'"': out += "\\\""; break;
      case U'\'': out += "\\'"; break;
      default:
        // A leading combining mark would attach to whatever is printed before the name, so it is
        // escaped in first position only.
        if ((first && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_GRAPHEME_EXTEND)) || !is_printable(c)) {
          append_code_point_escape(out, c);
        } else {
          append_utf8(out, c);
        }
    }
    first = false;
  });
  return out;
}

std::string display_escape_path(const std::filesystem::path& path) { return display_escape(utf8_lossy(path.native())); }

TextResult<std::string> approval_message(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / kApprovalLineWidth + 8);
  std::size_t characters = 0;
  std::size_t line_feeds = 0;
  std::size_t line = 0;
  bool too_large = false;
  auto put = [&](char32_t c) {
    // Wraps before the next character instead of after the 80th, so a line of exactly 80 gets no
    // extra break. With 81 characters the output has 2 lines and counts 82 characters, as inserted
    // breaks count too.
    if (c != U'\n' && line == kApprovalLineWidth) {
      out += '\n';
      ++characters;
      ++line_feeds;
      line = 0;
    }
    append_utf8(out, c);
    ++characters;
    if (c == U'\n') {
      ++line_feeds;
      line = 0;
    } else {
      ++line;
    }
    // The last line has no line feed of its own, hence the + 1: 13 line feeds make 14 lines and
    // pass, a 14th fails.
    if (characters > kApprovalMaxCharacters || line_feeds + 1 > kApprovalMaxLines) too_large = true;
  };
  for_each_code_point(text, [&](char32_t c) {
    // The visitor cannot end the loop, so the remaining characters are skipped and the output
    // stops growing.
    if (too_large) return;
    if (c == U'\n' || !is_hidden_character(c)) {
      put(c);
      return;
    }
    std::string escape;
    if (c == U'\t') {
      escape = "\\t";
    } else if (c == U'\r') {
      escape = "\\r";
    } else {
      append_code_point_escape(escape, c);
    }
    // Escapes pass through the same counter as ordinary text: U+200B costs 8 characters, and its
    // escape may be split by a wrap.
    for (char e : escape) put(static_cast<char32_t>(e));
  });
  if (too_large) return ErrorText{std::string(kTooLargeToDisplay)};
  return out;
}

}  // namespace orvane::agent
