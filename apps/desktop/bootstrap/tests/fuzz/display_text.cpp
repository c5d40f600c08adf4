// The display escaping and the approval renderer: no crash; escaped text holds no hidden and no
// unprintable character and reads back to the original; an approval text holds no hidden character
// but its line feeds and keeps to its width and length bounds.
#include <unicode/uchar.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "agent/display.hpp"

using namespace orvane;

namespace {

bool is_valid_utf8(std::string_view text) { return agent::utf8_lossy(text) == text; }

// Undoes display_escape; nothing when the text is not in its form.
std::optional<std::string> unescape(std::string_view text) {
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    char c = text[at++];
    if (c != '\\') {
      out += c;
      continue;
    }
    if (at == text.size()) return std::nullopt;
    char e = text[at++];
    switch (e) {
      case '0': out += '\0'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case 'n': out += '\n'; break;
      case '\\':
      case '"':
      case '\'': out += e; break;
      case 'u': {
        if (at == text.size() || text[at] != '{') return std::nullopt;
        std::size_t close = text.find('}', at);
        if (close == std::string_view::npos || close == at + 1 || close - at > 9) return std::nullopt;
        char32_t value =
            static_cast<char32_t>(std::stoul(std::string(text.substr(at + 1, close - at - 1)), nullptr, 16));
        agent::append_utf8(out, value);
        at = close + 1;
        break;
      }
      default: return std::nullopt;
    }
  }
  return out;
}

void check_escape(std::string_view text) {
  std::string escaped = agent::display_escape(text);
  if (!is_valid_utf8(escaped) || agent::has_hidden_character(escaped)) std::abort();
  bool first = true;
  agent::for_each_code_point(escaped, [&](char32_t c) {
    auto type = u_charType(static_cast<UChar32>(c));
    if (type == U_CONTROL_CHAR || type == U_FORMAT_CHAR || type == U_UNASSIGNED || type == U_SURROGATE ||
        type == U_PRIVATE_USE_CHAR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR) {
      std::abort();
    }
    if (first && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_GRAPHEME_EXTEND)) std::abort();
    first = false;
  });
  auto back = unescape(escaped);
  if (!back || *back != text) std::abort();
}

void check_approval(std::string_view text) {
  auto message = agent::approval_message(text);
  if (!message) return;
  const std::string& out = *message;
  if (!is_valid_utf8(out)) std::abort();
  std::size_t characters = 0, lines = 1, line = 0;
  agent::for_each_code_point(out, [&](char32_t c) {
    ++characters;
    if (c == U'\n') {
      ++lines;
      line = 0;
      return;
    }
    if (agent::is_hidden_character(c)) std::abort();
    if (++line > agent::kApprovalLineWidth) std::abort();
  });
  if (characters > agent::kApprovalMaxCharacters || lines > agent::kApprovalMaxLines) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view raw(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string text = agent::utf8_lossy(raw);
  if (!is_valid_utf8(text)) std::abort();
  if (data[0] % 2 == 0) {
    check_escape(text);
    (void)agent::display_escape(raw);  // bytes that are not UTF-8: no crash
  } else {
    check_approval(text);
    // Without hidden characters the renderer only adds line feeds.
    if (!agent::has_hidden_character(text)) {
      if (auto message = agent::approval_message(text)) {
        auto without_line_feeds = [](std::string s) { return std::erase(s, '\n'), s; };
        if (without_line_feeds(*message) != without_line_feeds(text)) std::abort();
      }
    }
  }
  return 0;
}
