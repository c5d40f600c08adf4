// Display escaping, hidden characters, UTF-8 replacement and the approval-text renderer.
#include <gtest/gtest.h>

#include "agent/display.hpp"

namespace orvane::agent {
namespace {

const std::string kReplacement = "\xEF\xBF\xBD";

struct TextCase {
  std::string in;
  std::string out;
};

TEST(AgentDisplay, Utf8LossyReplacesEachMaximalSubpart) {
  const TextCase cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
      {"cut \xC3", "cut " + kReplacement},
      {"\xE2\x82", kReplacement},
      {"\xE2\x82x", kReplacement + "x"},
      {"\xF0\x28\x8C\x28", kReplacement + "(" + kReplacement + "("},
      {"\xED\xA0\x80", kReplacement + kReplacement + kReplacement},
      {"\xC0\xAF", kReplacement + kReplacement},
      {"a\xFF"
       "b",
       "a" + kReplacement + "b"},
      {"\xF4\x90\x80\x80", kReplacement + kReplacement + kReplacement + kReplacement},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
}

TEST(AgentDisplay, HiddenCharacterSet) {
  for (char32_t c :
       {0x0, 0x9, 0xA, 0xD, 0x1F, 0x7F, 0x85, 0x9F, 0x61C, 0x200B, 0x200F, 0x2028, 0x202E, 0x2060, 0x206F, 0xFEFF}) {
    EXPECT_TRUE(is_hidden_character(c)) << std::hex << static_cast<unsigned>(c);
  }
  for (char32_t c : {0x20, 0x7E, 0xA0, 0xA1, 0x61B, 0x200A, 0x2010, 0x2027, 0x202F, 0x205F, 0x2070, 0xFEFE, 0xFFFD}) {
    EXPECT_FALSE(is_hidden_character(c)) << std::hex << static_cast<unsigned>(c);
  }
  EXPECT_TRUE(has_hidden_character("ls\xE2\x80\x8B -l"));
  EXPECT_FALSE(has_hidden_character("ls -l | grep \xC3\xA9"));
}

TEST(AgentDisplay, DisplayEscapingTable) {
  const TextCase cases[] = {
      {"/home/u/Project", "/home/u/Project"},
      {"with space", "with space"},
      {std::string("nul\0x", 5), "nul\\0x"},
      {"tab\there", "tab\\there"},
      {"cr\rlf\n", "cr\\rlf\\n"},
      {"it's \"q\" \\", "it\\'s \\\"q\\\" \\\\"},
      {"\xCC\x81"
       "accent first",
       "\\u{301}accent first"},                                    // a leading grapheme extender
      {"e\xCC\x81", "e\xCC\x81"},                                  // the same after a base character
      {"nb\xC2\xA0sp", "nb\\u{a0}sp"},                             // Zs other than the ASCII space
      {"zw\xE2\x80\x8Bsp", "zw\\u{200b}sp"},                       // Cf
      {"pua\xEE\x80\x80", "pua\\u{e000}"},                         // Co
      {"un\xCD\xB8", "un\\u{378}"},                                // Cn
      {"ls\xE2\x80\xA8ps\xE2\x80\xA9", "ls\\u{2028}ps\\u{2029}"},  // Zl, Zp
      {"del\x7F", "del\\u{7f}"},                                   // Cc
      {"bell\x07", "bell\\u{7}"},
      {"\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80", "\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(display_escape(c.in), c.out) << c.in;
  EXPECT_EQ(display_escape_path(std::filesystem::path("/tmp/a\xFF"
                                                      "b\n")),
            "/tmp/a" + kReplacement + "b\\n");
}

TEST(AgentDisplay, ApprovalWrapsAtEightyCharacters) {
  auto message = approval_message(std::string(200, 'x'));
  ASSERT_TRUE(message);
  EXPECT_EQ(*message, std::string(80, 'x') + "\n" + std::string(80, 'x') + "\n" + std::string(40, 'x'));
  // A line of exactly 80 followed by a line feed gets no extra break.
  EXPECT_EQ(*approval_message(std::string(80, 'y') + "\nz"), std::string(80, 'y') + "\nz");
  // Width counts characters, not bytes.
  std::string wide;
  for (int i = 0; i < 81; ++i) wide += "\xC3\xA9";
  std::string expected;
  for (int i = 0; i < 80; ++i) expected += "\xC3\xA9";
  EXPECT_EQ(*approval_message(wide), expected + "\n\xC3\xA9");
}

TEST(AgentDisplay, ApprovalEscapesHiddenCharacters) {
  const TextCase cases[] = {
      {"a\tb", "a\\tb"},
      {"a\r\nb", "a\\r\nb"},
      {"zw\xE2\x80\x8B", "zw\\u{200b}"},
      {"bom\xEF\xBB\xBF", "bom\\u{feff}"},
      {"bidi\xE2\x80\xAE", "bidi\\u{202e}"},
      {"c1\xC2\x85", "c1\\u{85}"},
      {std::string("nul\0", 4), "nul\\u{0}"},
      {"quote \" and \\ stay", "quote \" and \\ stay"},
      {"nb\xC2\xA0sp", "nb\xC2\xA0sp"},  // not in the hidden set
  };
  for (const auto& c : cases) {
    auto message = approval_message(c.in);
    ASSERT_TRUE(message) << c.in;
    EXPECT_EQ(*message, c.out) << c.in;
  }
  // An escape may be split across two lines.
  EXPECT_EQ(*approval_message(std::string(79, 'a') + "\xE2\x80\x8B"), std::string(79, 'a') + "\\\nu{200b}");
}

TEST(AgentDisplay, ApprovalLimitsLinesAndCharacters) {
  std::string fourteen;
  for (int i = 0; i < 13; ++i) fourteen += "line\n";
  fourteen += "last";
  EXPECT_TRUE(approval_message(fourteen));
  EXPECT_TRUE(approval_message(std::string(13, '\n')));  // 14 pieces, the last one empty
  const std::string too_large(kTooLargeToDisplay);
  EXPECT_EQ(approval_message(fourteen + "\n").error().text, too_large);  // an empty 15th piece counts
  EXPECT_EQ(approval_message(std::string(14, '\n')).error().text, too_large);
  // 14 full lines of 80 are 1133 characters; one more character wraps into a 15th line.
  EXPECT_TRUE(approval_message(std::string(14 * 80, 'w')));
  EXPECT_EQ(approval_message(std::string(14 * 80 + 1, 'w')).error().text, too_large);
  EXPECT_EQ(approval_message(std::string(1201, 'w')).error().text, too_large);
  // Escapes count after expansion: 13 lines of 80 plus a tab escape pushed over the edge.
  EXPECT_EQ(approval_message(std::string(14 * 80 - 1, 'w') + "\t").error().text, too_large);
}

}  // namespace
}  // namespace orvane::agent
