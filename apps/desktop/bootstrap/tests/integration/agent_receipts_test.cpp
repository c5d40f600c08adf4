// Exactly-once receipts on a real directory: names, bytes, modes, replay and the refusals.
#include <gtest/gtest.h>

#include "agent/receipts.hpp"
#include "support/agent_fixtures.hpp"
#include "support/test_support.hpp"

namespace orvane::testing {
namespace {

using agent::CommandReply;

// sha256("user-a:<kSessionId>:call-1") and sha256("<kSessionId>:call-1"), from sha256sum.
constexpr const char* kReceiptName = "1e23c0bc302de26b4c01855f9024980a54df3df6e142275893e3258240f08708.json";
// The account is left out of this digest, so two accounts that use the same session and call id
// share one guard name while their receipts differ. AnotherAccountWithTheSameIdentityMustInspect
// depends on that.
constexpr const char* kGuardName = "33c8278f8938e46e15916d0fc9d92f6590f62e419a9bc804fabe3a2c29bc0533.json";

// Each test gets its own temporary directory with a data directory, a chat folder and the account
// user-a. receipt() and guard() name the two files of call-1 for that account, the id that tool
// calls carry when a test passes none.
class AgentReceipts : public ::testing::Test {
 protected:
  // folder() runs while app_ is being initialised and uses tmp_, so tmp_ has to stay declared
  // before app_.
  AgentReceipts() : app_(tmp_ / "data", folder()) {}
  stdfs::path folder() {
    stdfs::create_directories(tmp_ / "chat");
    return tmp_ / "chat";
  }
  void SetUp() override {
    // The text holds a two-byte UTF-8 character, quotes and a newline, so the tests see both the
    // bytes a receipt stores as they are and the ones it must escape.
    write_text(tmp_ / "chat" / "notes.txt", "h\xC3\xA9llo \"x\"\n");
    app_.state().set_account("user-a");
  }
  stdfs::path receipt() { return app_.receipts_dir() / kReceiptName; }
  stdfs::path guard() { return app_.receipts_dir() / kGuardName; }

  TempDir tmp_;
  ScriptedApp app_;
};

TEST_F(AgentReceipts, NamesBytesAndModes) {
  EXPECT_EQ(agent::tool_receipt_path("/r", "user-a", kSessionId, "call-1"), stdfs::path("/r") / kReceiptName);
  EXPECT_EQ(agent::legacy_tool_receipt_path("/r", kSessionId, "call-1"), stdfs::path("/r") / kGuardName);
  // The spool takes the receipt's name without its .json extension.
  EXPECT_EQ(agent::spool_path(stdfs::path("/r") / kReceiptName),
            stdfs::path("/r") / "1e23c0bc302de26b4c01855f9024980a54df3df6e142275893e3258240f08708");

  EXPECT_EQ(call_tool(app_, tool_arguments(read_input("notes.txt"))), CommandReply::resolve("h\xC3\xA9llo \"x\"\n"));
  // In the stored output the UTF-8 bytes stay raw, while the quotes and the newline become JSON
  // escapes.
  EXPECT_EQ(read_text(receipt()),
            "{\"input\":{\"action\":\"read_file\",\"path\":\"notes.txt\"},\"output\":\"h\xC3\xA9llo \\\"x\\\"\\n\"}");
  // The guard keeps a null output even after the call has finished; the outcome is written to the
  // receipt alone.
  EXPECT_EQ(read_text(guard()), "{\"input\":{\"action\":\"read_file\",\"path\":\"notes.txt\"},\"output\":null}");
  EXPECT_EQ(mode_of(receipt()), 0600u);
  EXPECT_EQ(mode_of(guard()), 0600u);
  EXPECT_EQ(mode_of(app_.receipts_dir()), 0700u);
  // One finished call leaves exactly a guard and a receipt. A spool or temporary file left behind
  // would make the count three.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(app_.receipts_dir()), {}), 2);
}

// A success, a refusal by the user and a failed read are all final outcomes. The second call with
// the same id must return the stored text, although the files have changed and the account was
// signed out and in again.
TEST_F(AgentReceipts, FinishedCallsReplayWithoutDialogs) {
  struct Case {
    std::string call;
    std::string input;
    agent::DialogAnswer answer;
    std::string output;
  };
  const Case cases[] = {
      {"read", read_input("notes.txt"), agent::DialogAnswer::Yes, "h\xC3\xA9llo \"x\"\n"},
      {"write", write_input("new.txt", "v1"), agent::DialogAnswer::Yes, "Wrote new.txt"},
      {"refused", write_input("other.txt", "v1"), agent::DialogAnswer::No,
       "User denied the write. End local work for this turn."},
      {"failed", read_input("missing.txt"), agent::DialogAnswer::Yes, failed("No such file or directory (os error 2)")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    // The folder dialog is always accepted, so the case's answer decides only the dialog of the
    // operation itself.
    app_.on_message([&](const agent::MessageDialog& dialog) {
      return dialog.title == "Allow Tovin to use a folder?" ? agent::DialogAnswer::Yes : c.answer;
    });
    EXPECT_EQ(call_tool(app_, tool_arguments(c.input, c.call)), CommandReply::resolve(c.output));
    std::size_t shown = app_.dialog_count();
    // Both writes would give a rerun another result: the read would return "changed", and the
    // failed read would now find its file.
    write_text(tmp_ / "chat" / "notes.txt", "changed");
    write_text(tmp_ / "chat" / "missing.txt", "now here");
    // A new generation: the chat's folder no longer applies, the receipt still does.
    app_.state().set_account(std::nullopt);
    app_.state().set_account("user-a");
    EXPECT_EQ(call_tool(app_, tool_arguments(c.input, c.call)), CommandReply::resolve(c.output));
    EXPECT_EQ(app_.dialog_count(), shown);
    // The files go back to their first state for the next case. Without the removal, the first
    // call of the "failed" case would find missing.txt and succeed.
    write_text(tmp_ / "chat" / "notes.txt", "h\xC3\xA9llo \"x\"\n");
    stdfs::remove(tmp_ / "chat" / "missing.txt");
  }
  EXPECT_EQ(read_text(tmp_ / "chat" / "new.txt"), "v1");
  EXPECT_FALSE(stdfs::exists(tmp_ / "chat" / "other.txt"));
}

// A call id is bound to its complete input. Other content, another path or another action under
// the same id is refused, even where the new input would only read.
TEST_F(AgentReceipts, ARetryWithAnotherInputIsRefused) {
  ASSERT_TRUE(call_tool(app_, tool_arguments(write_input("a.txt", "one"))).resolved);
  for (std::string input : {write_input("a.txt", "two"), write_input("b.txt", "one"), read_input("a.txt"),
                            list_input("a.txt"), command_input("cat a.txt")}) {
    EXPECT_EQ(call_tool(app_, tool_arguments(input)), CommandReply::reject("Local tool call input changed")) << input;
  }
  EXPECT_EQ(read_text(tmp_ / "chat" / "a.txt"), "one");
}

// One real call creates the guard and the receipt, then each case overwrites the receipt and
// repeats the call. The guard stays in place throughout, so the reply depends on the receipt's
// content.
TEST_F(AgentReceipts, DamagedOrPendingReceiptsAreRefused) {
  ASSERT_TRUE(call_tool(app_, tool_arguments(read_input("notes.txt"))).resolved);
  struct Case {
    std::string content;
    CommandReply reply;
  };
  const std::string input = R"({"action":"read_file","path":"notes.txt"})";
  // A receipt that is empty, cut off, has a duplicate output or holds another input counts as
  // interrupted. A well-formed one with a null or absent output means the outcome is unknown.
  // Extra top-level members and surrounding white space do no harm, but an extra member inside the
  // input does.
  const Case cases[] = {
      {"", CommandReply::reject("Interrupted local operation. Inspect its result before trying a new call.")},
      {"{\"input\":" + input + ",\"out",
       CommandReply::reject("Interrupted local operation. Inspect its result before trying a new call.")},
      {"{\"input\":" + input + ",\"output\":\"a\",\"output\":\"b\"}",
       CommandReply::reject("Interrupted local operation. Inspect its result before trying a new call.")},
      {"{\"input\":{\"action\":\"read_file\",\"path\":\"notes.txt\",\"x\":1},\"output\":\"a\"}",
       CommandReply::reject("Interrupted local operation. Inspect its result before trying a new call.")},
      {"{\"input\":" + input + ",\"output\":null}",
       CommandReply::reject("Local operation outcome is unknown. Inspect the result before trying a new call.")},
      {"{\"input\":" + input + "}",
       CommandReply::reject("Local operation outcome is unknown. Inspect the result before trying a new call.")},
      {" {\"note\":[1,2],\"input\":" + input + ",\"output\":\"kept\",\"extra\":{}}\n", CommandReply::resolve("kept")},
  };
  for (const auto& c : cases) {
    write_text(receipt(), c.content, 0600);
    EXPECT_EQ(call_tool(app_, tool_arguments(read_input("notes.txt"))), c.reply) << c.content;
    EXPECT_EQ(read_text(receipt()), c.content);  // never rewritten by a refusal
  }
  // The single dialog belongs to the first call; no case may ask the user again.
  EXPECT_EQ(app_.dialog_count(), 1u);
}

// For user-b the receipt name is new but the guard of user-a's call already exists, so the call is
// refused. Back as user-a, the call finds its own receipt and replays. With call-2 both names are
// new, and user-b can write.
TEST_F(AgentReceipts, AnotherAccountWithTheSameIdentityMustInspect) {
  ASSERT_TRUE(call_tool(app_, tool_arguments(write_input("a.txt", "one"))).resolved);
  app_.state().set_account("user-b");
  EXPECT_EQ(call_tool(app_, tool_arguments(write_input("a.txt", "one"))),
            CommandReply::reject("Legacy operation outcome requires inspection before a new call"));
  // The same identity from the same id again replays; a new tool call id of user-b runs.
  app_.state().set_account("user-a");
  EXPECT_EQ(call_tool(app_, tool_arguments(write_input("a.txt", "one"))), CommandReply::resolve("Wrote a.txt"));
  app_.state().set_account("user-b");
  EXPECT_EQ(call_tool(app_, tool_arguments(write_input("a.txt", "two"), "call-2")),
            CommandReply::resolve("Wrote a.txt"));
  EXPECT_EQ(read_text(tmp_ / "chat" / "a.txt"), "two");
}

// A guard without a receipt means that an operation began and its outcome was never stored. The
// refusal comes before the folder dialog, and no receipt is made for the refused call.
TEST_F(AgentReceipts, AGuardLeftByACrashBlocksTheIdentity) {
  stdfs::create_directories(app_.receipts_dir());
  write_text(guard(), "{\"input\":" + read_input("notes.txt") + ",\"output\":null}", 0600);
  EXPECT_EQ(call_tool(app_, tool_arguments(read_input("notes.txt"))),
            CommandReply::reject("Legacy operation outcome requires inspection before a new call"));
  EXPECT_FALSE(stdfs::exists(receipt()));
  EXPECT_EQ(app_.dialog_count(), 0u);
}

// Different call ids make the two writes independent even for the same file: both run, and each
// leaves a guard and a receipt, 2 x 2 = 4 entries.
TEST_F(AgentReceipts, TwoCallsOfOneChatGetTwoReceipts) {
  EXPECT_EQ(call_tool(app_, tool_arguments(write_input("a.txt", "1"), "first")), CommandReply::resolve("Wrote a.txt"));
  EXPECT_EQ(call_tool(app_, tool_arguments(write_input("a.txt", "2"), "second")), CommandReply::resolve("Wrote a.txt"));
  EXPECT_EQ(read_text(tmp_ / "chat" / "a.txt"), "2");
  EXPECT_EQ(std::distance(stdfs::directory_iterator(app_.receipts_dir()), {}), 4);
}

// The guard is present too, yet the reply is the read error and not the guard's refusal, so a
// receipt name that exists is dealt with first.
TEST_F(AgentReceipts, AnUnreadableReceiptIsASystemError) {
  stdfs::create_directories(app_.receipts_dir());
  write_text(guard(), "{}", 0600);
  // The receipt's name is a dangling link: it can be examined, but reading it fails.
  stdfs::create_symlink(tmp_ / "nowhere", receipt());
  EXPECT_EQ(call_tool(app_, tool_arguments(read_input("notes.txt"))),
            CommandReply::reject("No such file or directory (os error 2)"));
}

}  // namespace
}  // namespace orvane::testing
