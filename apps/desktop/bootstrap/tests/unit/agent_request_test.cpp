// The request and operation records: strict reading, JSON writing, equality.
#include <gtest/gtest.h>

#include "agent/request.hpp"

namespace orvane::agent {
namespace {

// Joins the strict JSON reader with the request's own record reader, so both syntax errors and
// wrong fields arrive as one failed result.
contracts::ReadResult<LocalToolRequest> read(std::string_view text) {
  return contracts::json::read_strict<LocalToolRequest>(
      text, [](const contracts::json::Value& value) { return read_local_tool_request(value); });
}

// The action value picks the variant and the fields it takes. The rows put the keys in different
// orders, with action first, in the middle or last, because order must not matter.
TEST(LocalToolRequest, ReadsEachAction) {
  struct Case {
    const char* input;
    LocalOperation expected;
  };
  const Case cases[] = {
      {R"({"action":"list_directory","path":"."})", {LocalOperation::ListDirectory{"."}}},
      {R"({"path":"a.txt","action":"read_file"})", {LocalOperation::ReadFile{"a.txt"}}},
      {R"({"content":"x\ty","action":"write_file","path":"n.txt"})", {LocalOperation::WriteFile{"n.txt", "x\ty"}}},
      {R"({"action":"run_command","command":"ls -l"})", {LocalOperation::RunCommand{"ls -l"}}},
  };
  for (const auto& c : cases) {
    // The input object is pasted in as raw JSON, so each row needs to spell out only the part that
    // varies.
    std::string text = std::string(R"({"sessionId":"s","toolCallId":"t","input":)") + c.input + "}";
    auto request = read(text);
    ASSERT_TRUE(request) << text << ": " << request.error().message;
    EXPECT_EQ(request.value().session_id, "s");
    EXPECT_EQ(request.value().tool_call_id, "t");
    EXPECT_EQ(request.value().input, c.expected) << c.input;
  }
}

// Each row breaks one rule: a missing, unknown or repeated key, a value of the wrong type, an
// action that is not listed, a field that belongs to another action, or text after the document.
// Repeated keys are refused even when both values agree, as with action given twice as read_file.
TEST(LocalToolRequest, RefusesWhatIsNotTheRecord) {
  const char* cases[] = {
      R"({"sessionId":"s","toolCallId":"t"})",
      R"({"sessionId":"s","toolCallId":"t","input":{"action":"read_file","path":"a"},"extra":1})",
      R"({"sessionId":1,"toolCallId":"t","input":{"action":"read_file","path":"a"}})",
      R"({"sessionId":"s","toolCallId":null,"input":{"action":"read_file","path":"a"}})",
      R"({"sessionId":"s","sessionId":"s","toolCallId":"t","input":{"action":"read_file","path":"a"}})",
      R"({"sessionId":"s","toolCallId":"t","input":"read_file"})",
      R"({"sessionId":"s","toolCallId":"t","input":{"action":"delete_file","path":"a"}})",
      R"({"sessionId":"s","toolCallId":"t","input":{"path":"a"}})",
      R"({"sessionId":"s","toolCallId":"t","input":{"action":"read_file","path":"a","content":"x"}})",
      R"({"sessionId":"s","toolCallId":"t","input":{"action":"read_file"}})",
      R"({"sessionId":"s","toolCallId":"t","input":{"action":"read_file","path":"a","path":"b"}})",
      R"({"sessionId":"s","toolCallId":"t","input":{"action":"read_file","action":"read_file","path":"a"}})",
      R"({"sessionId":"s","toolCallId":"t","input":{"action":"write_file","path":"a","content":3}})",
      R"({"sessionId":"s","toolCallId":"t","input":{"action":"run_command","command":"ls","path":"."}})",
      R"({"sessionId":"s","toolCallId":"t","input":{"action":"read_file","path":"a"}} x)",
  };
  for (const char* text : cases) {
    auto request = read(text);
    EXPECT_FALSE(request) << text;
    // The message is read only from a failed result, because the EXPECT above does not stop the
    // loop.
    if (!request) {
      EXPECT_FALSE(request.error().message.empty());
    }
  }
}

TEST(LocalOperation, WritesActionFirstThenFieldsInOrder) {
  EXPECT_EQ(write_local_operation({LocalOperation::ReadFile{"a.txt"}}), R"({"action":"read_file","path":"a.txt"})");
  EXPECT_EQ(write_local_operation({LocalOperation::ListDirectory{"."}}), R"({"action":"list_directory","path":"."})");
  EXPECT_EQ(write_local_operation({LocalOperation::WriteFile{"n.txt", "l1\n\"q\"\\ \x01 \xC3\xA9"}}),
            "{\"action\":\"write_file\",\"path\":\"n.txt\",\"content\":\"l1\\n\\\"q\\\"\\\\ \\u0001 \xC3\xA9\"}");
  EXPECT_EQ(write_local_operation({LocalOperation::RunCommand{"echo /x"}}),
            R"({"action":"run_command","command":"echo /x"})");
}

// Two operations with the same field values are still unequal when their variants differ: reading
// "a" is not listing "a".
TEST(LocalOperation, EqualityIsVariantAndEveryField) {
  LocalOperation write{LocalOperation::WriteFile{"a", "x"}};
  EXPECT_EQ(write, (LocalOperation{LocalOperation::WriteFile{"a", "x"}}));
  EXPECT_NE(write, (LocalOperation{LocalOperation::WriteFile{"a", "y"}}));
  EXPECT_NE(write, (LocalOperation{LocalOperation::WriteFile{"b", "x"}}));
  EXPECT_NE((LocalOperation{LocalOperation::ReadFile{"a"}}), (LocalOperation{LocalOperation::ListDirectory{"a"}}));
}

}  // namespace
}  // namespace orvane::agent
