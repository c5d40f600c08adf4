// The local-tool command: the checks before anything is written, the folder lock, the account
// checks around the dialogs and after the operation.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <future>
#include <thread>

#include "agent/command.hpp"
#include "base/panic.hpp"
#include "support/agent_fixtures.hpp"
#include "support/test_support.hpp"

namespace orvane::testing {
namespace {

using namespace std::chrono_literals;
using agent::CommandReply;

// Drives the desktop local-tool command end to end against a scripted app and window, and checks
// the reply text, the dialogs shown and what lands on disk. A call passes argument parsing, then
// the window, identity and sign-in checks, then the folder lock, folder consent and picker, an
// approval where one is needed, and the operation itself. The tests stop the call or change the
// account at these points. The fixture gives each test its own temporary directory and signs in as
// user-a. Tests that hold a dialog open run the call on another thread and let it go through a
// promise.
class AgentCommand : public ::testing::Test {
 protected:
  AgentCommand() : app_(tmp_ / "data", chat()) {}
  // Runs inside the constructor's initializer list, so the chat folder exists before the app is
  // given its path.
  stdfs::path chat() {
    stdfs::create_directories(tmp_ / "chat");
    return tmp_ / "chat";
  }
  void SetUp() override {
    write_text(tmp_ / "chat" / "notes.txt", "hello");
    app_.state().set_account("user-a");
  }
  // Counts the direct entries of the receipts directory, 0 while it has not been created. The
  // error-code overload of exists keeps a failed lookup from throwing; it ends up as 0 too.
  std::size_t receipt_files() {
    std::error_code error;
    if (!stdfs::exists(app_.receipts_dir(), error)) return 0;
    return static_cast<std::size_t>(std::distance(stdfs::directory_iterator(app_.receipts_dir()), {}));
  }

  // Declared before app_ because members are built in declaration order and app_ takes paths made
  // from tmp_. Swapping the two would build the app from a directory object that does not exist
  // yet.
  TempDir tmp_;
  ScriptedApp app_;
};

// Puts the fixed start of a parse rejection before the given detail. A detail ending in * leaves
// the rest of the message open in the table below.
std::string invalid(const std::string& detail_start) {
  return "invalid argument `request` of command `desktop_local_tool`: " + detail_start;
}

// The table pins the order of the checks by giving some calls two faults and expecting the message
// of the earlier one: arguments before window, window before identity, identity before sign-in. An
// empty tool call id while signed out, for example, answers with the identity text.
TEST_F(AgentCommand, ChecksBeforeAnythingIsWrittenOrShown) {
  struct Case {
    const char* name;
    std::string label;
    std::string url;
    std::string arguments;
    bool signed_in;
    std::string expected;  // rejection text; a trailing "*" matches a prefix
  };
  const std::string read = read_input("notes.txt");
  const std::string hosted_only = "Local tools are available only in the hosted Tovin window";
  // The session id is measured in bytes: dropping one from kSessionId leaves 35, adding x makes
  // 37, and both are refused. Replacing the first byte with a two-byte letter keeps 36 characters
  // but gives 37 bytes, so that is refused as well. In the missing-input case the ids s and t
  // would fail the identity check, yet the parse error is what comes back.
  const Case cases[] = {
      {"onboarding window", "onboarding", kTestAgentUrl, tool_arguments(read), true, hosted_only},
      {"not an agent page", "agent", "https://tovin.test/dashboard/agents/123", tool_arguments(read), true,
       hosted_only},
      {"unlisted locale", "agent", "https://tovin.test/de/dashboard/agents", tool_arguments(read), true, hosted_only},
      {"another origin", "agent", "https://other.test/dashboard/agents", tool_arguments(read), true, hosted_only},
      {"plain http", "agent", "http://tovin.test/dashboard/agents", tool_arguments(read), true, hosted_only},
      {"explicit port", "agent", "https://tovin.test:8443/dashboard/agents", tool_arguments(read), true, hosted_only},
      {"placeholder page", "agent", "orvane://localhost/index.html", tool_arguments(read), true, hosted_only},
      {"unparsable URL", "agent", "not a url", tool_arguments(read), true, hosted_only},
      {"window checked before identity", "onboarding", kTestAgentUrl, tool_arguments(read, "", "short"), true,
       hosted_only},
      {"session id of 35 bytes", "agent", kTestAgentUrl,
       tool_arguments(read, "call-1", std::string(kSessionId).substr(1)), true, "Invalid local tool identity"},
      {"session id of 37 bytes", "agent", kTestAgentUrl, tool_arguments(read, "call-1", std::string(kSessionId) + "x"),
       true, "Invalid local tool identity"},
      {"36 characters with a multi-byte one", "agent", kTestAgentUrl,
       tool_arguments(read, "call-1", "\xC3\xA9" + std::string(kSessionId).substr(1)), true,
       "Invalid local tool identity"},
      {"empty tool call id", "agent", kTestAgentUrl, tool_arguments(read, ""), true, "Invalid local tool identity"},
      {"tool call id of 201 bytes", "agent", kTestAgentUrl, tool_arguments(read, std::string(201, 't')), true,
       "Invalid local tool identity"},
      {"identity checked before sign-in", "agent", kTestAgentUrl, tool_arguments(read, ""), false,
       "Invalid local tool identity"},
      {"signed out", "agent", kTestAgentUrl, tool_arguments(read), false, "Desktop sign-in required"},
      {"no request key", "agent", kTestAgentUrl, R"({"other":{}})", true, invalid("*")},
      {"arguments not JSON", "agent", kTestAgentUrl, "{", true, invalid("*")},
      {"unknown action", "agent", kTestAgentUrl, tool_arguments(R"({"action":"delete_file","path":"x"})"), true,
       invalid("input: unknown action `delete_file`*")},
      {"read with content", "agent", kTestAgentUrl, tool_arguments(R"({"action":"read_file","path":"x","content":""})"),
       true, invalid("input: unknown field `content`")},
      {"missing input", "agent", kTestAgentUrl, R"({"request":{"sessionId":"s","toolCallId":"t"}})", true,
       invalid("request: missing field `input`")},
      {"invalid arguments checked first", "onboarding", kTestAgentUrl, R"({"request":1})", true, invalid("*")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set again for every case, since a signed-out case would otherwise carry over into the next
    // one.
    app_.state().set_account(c.signed_in ? std::optional<std::string>("user-a") : std::nullopt);
    ScriptedWindow window(c.label, c.url);
    CommandReply reply = call_tool(app_, window, c.arguments);
    EXPECT_FALSE(reply.resolved);
    // For a prefix the star is dropped and the reply is cut to the same length. A reply shorter
    // than the prefix stays shorter, so it fails the comparison instead of passing by accident.
    if (!c.expected.empty() && c.expected.back() == '*') {
      EXPECT_EQ(reply.text.substr(0, c.expected.size() - 1), c.expected.substr(0, c.expected.size() - 1)) << reply.text;
    } else {
      EXPECT_EQ(reply.text, c.expected);
    }
  }
  // Checked after the loop, so a dialog or a receipts directory caused by any of the cases shows
  // up here.
  EXPECT_EQ(app_.dialog_count(), 0u);
  EXPECT_FALSE(stdfs::exists(app_.receipts_dir()));
}

TEST_F(AgentCommand, AcceptsTheLimitsOfTheIdentityAndEveryAgentPath) {
  for (std::string path : {"/dashboard/agents", "/zh-CN/dashboard/agents", "/hi/dashboard/agents"}) {
    // The query and the fragment are no part of the page check: the path in front of them decides.
    ScriptedWindow window("agent", std::string(kTestAgentOrigin) + path + "?x=1#y");
    // The id is exactly 200 bytes, the longest accepted, where 201 is refused in the table above.
    // The path length makes it distinct: /dashboard/agents gives call, 17 and 194 times i, so 4 +
    // 2 + 194 = 200. With one shared id, the later calls could replay the first outcome instead of
    // running.
    std::string call =
        "call" + std::to_string(path.size()) + std::string(196 - std::to_string(path.size()).size(), 'i');
    ASSERT_EQ(call.size(), 200u);
    CommandReply reply = call_tool(app_, window, tool_arguments(read_input("notes.txt"), call));
    EXPECT_EQ(reply, CommandReply::resolve("hello")) << path;
  }
}

// The window fails first while the data directory still works, then the data directory fails for a
// call without that window, so the two texts cannot be mixed up. Both reach the page unchanged.
TEST_F(AgentCommand, WindowAndDataDirectoryErrorsPassThrough) {
  ScriptedWindow window;
  window.fail_url("the web view is gone");
  EXPECT_EQ(call_tool(app_, window, tool_arguments(read_input("notes.txt"))),
            CommandReply::reject("the web view is gone"));
  app_.fail_data_dir("no local data directory");
  EXPECT_EQ(call_tool(app_, tool_arguments(read_input("notes.txt"))), CommandReply::reject("no local data directory"));
  EXPECT_EQ(app_.dialog_count(), 0u);
}

// The directory is loosened to 0755 between the calls and is back at 0700 after the second, so the
// mode is also set on a directory that already exists. Different call ids keep the second call
// from being a replay.
TEST_F(AgentCommand, ReceiptsDirectoryIsCreatedPrivateOnEveryCall) {
  EXPECT_TRUE(call_tool(app_, tool_arguments(read_input("notes.txt"), "first")).resolved);
  EXPECT_EQ(mode_of(app_.receipts_dir()), 0700u);
  ::chmod(app_.receipts_dir().c_str(), 0755);
  EXPECT_TRUE(call_tool(app_, tool_arguments(read_input("notes.txt"), "second")).resolved);
  EXPECT_EQ(mode_of(app_.receipts_dir()), 0700u);

  // A data directory below a file cannot be made: the system error text.
  TempDir other;
  write_text(other / "file", "x");
  ScriptedApp blocked(other / "file" / "data", tmp_ / "chat");
  // SetUp signed in app_ alone. Without this line the call would end at the sign-in check and not
  // reach the creation of the directory.
  blocked.state().set_account("user-a");
  EXPECT_EQ(call_tool(blocked, tool_arguments(read_input("notes.txt"))),
            CommandReply::reject("Not a directory (os error 20)"));
}

TEST_F(AgentCommand, CallsRunOneAtATimeDialogsIncluded) {
  std::promise<void> release;
  // Shared so that more than one thread may wait on it, should a second consent dialog open by
  // mistake.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> consent_shown{0};
  app_.on_message([&](const agent::MessageDialog&) {
    ++consent_shown;
    released.wait();
    return agent::DialogAnswer::Yes;
  });
  // The async policy is required: a deferred task would not start before get(), and the loop below
  // would spin forever.
  auto first =
      std::async(std::launch::async, [&] { return call_tool(app_, tool_arguments(read_input("notes.txt"), "a")); });
  while (consent_shown == 0) std::this_thread::sleep_for(5ms);
  auto second = std::async(std::launch::async, [&] { return call_tool(app_, tool_arguments(list_input("."), "b")); });
  // The second call waits for the folder lock on a thread of its own while the first dialog is open.
  EXPECT_EQ(second.wait_for(300ms), std::future_status::timeout);
  // Must be reached on every path, which is why the check above is an EXPECT. Returning early
  // would leave the destructors of the two futures waiting for a handler that nobody releases.
  release.set_value();
  EXPECT_EQ(first.get(), CommandReply::resolve("hello"));
  EXPECT_EQ(second.get(), CommandReply::resolve("notes.txt"));
  EXPECT_EQ(consent_shown, 1);  // the second call found the chat's folder
}

// Two calls start as user-a, and the account changes while the first sits in its dialog and the
// second waits for the lock. The first has already begun an operation, so its reply tells the page
// to inspect it; the second is rejected with the plain text because nothing was started for it.
TEST_F(AgentCommand, AccountChangeWhileWaitingForTheLockWritesNothing) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> shown{0};
  app_.on_message([&](const agent::MessageDialog&) {
    ++shown;
    released.wait();
    return agent::DialogAnswer::No;
  });
  auto first =
      std::async(std::launch::async, [&] { return call_tool(app_, tool_arguments(read_input("notes.txt"), "a")); });
  while (shown == 0) std::this_thread::sleep_for(5ms);
  auto second =
      std::async(std::launch::async, [&] { return call_tool(app_, tool_arguments(read_input("notes.txt"), "b")); });
  // Gives the second call time to record user-a and reach the lock. If it started after the
  // switch, it would run as user-b and see no change.
  std::this_thread::sleep_for(100ms);
  app_.state().set_account("user-b");
  release.set_value();
  EXPECT_EQ(first.get(), CommandReply::reject("Desktop account changed; inspect the prior operation before retrying"));
  EXPECT_EQ(second.get(), CommandReply::reject("Desktop account changed"));
  // Only the first call's guard and receipt exist.
  EXPECT_EQ(receipt_files(), 2u);
}

// The first call panics in its dialog handler and answers as interrupted. The second has a new id
// and a working handler, yet it is rejected because the lock stays poisoned.
TEST_F(AgentCommand, APanicInsideTheOperationInterruptsAndPoisonsTheLock) {
  auto previous = current_panic_handler();
  set_panic_handler([](const PanicInfo&) {});
  // The return type is spelled out because the body has no return statement, and the lambda would
  // otherwise be deduced as void.
  app_.on_message([](const agent::MessageDialog&) -> agent::DialogAnswer { panic("dialog failed"); });
  EXPECT_EQ(call_tool(app_, tool_arguments(read_input("notes.txt"), "a")),
            CommandReply::reject("Local operation interrupted"));
  app_.on_message([](const agent::MessageDialog&) { return agent::DialogAnswer::Yes; });
  EXPECT_EQ(call_tool(app_, tool_arguments(read_input("notes.txt"), "b")),
            CommandReply::reject("poisoned lock: another task failed inside"));
  // The handler is global state, so the silent one must not leak into later tests. The checks
  // above are EXPECTs, which lets a failing run get here too.
  set_panic_handler(previous);
}

// Each script changes the account before it answers; the outcome is stored, the page is told to
// inspect, and the same account id replays the stored outcome later.
TEST_F(AgentCommand, AccountChangesDuringDialogsAndPicker) {
  struct Case {
    const char* name;
    std::string input;
    // The three flags pick the dialog or picker in which the account changes; each case sets one.
    bool during_consent;
    bool during_picker;
    bool during_approval;
    // No value means a sign-out. The same id, user-a, means signing out and in again.
    std::optional<std::string> new_account;
    std::string stored;
  };
  // The stored text depends on the phase. A change while the folder is being chosen stores a
  // failure, while a change during an approval stores a denial, although the handler answers Yes.
  const Case cases[] = {
      {"sign-out during consent", read_input("notes.txt"), true, false, false, std::nullopt,
       failed("Desktop account changed")},
      {"switch during consent", read_input("notes.txt"), true, false, false, "user-b",
       failed("Desktop account changed")},
      {"sign-out during picker", read_input("notes.txt"), false, true, false, std::nullopt,
       failed("Desktop account changed")},
      {"sign-out and in again during picker", list_input("."), false, true, false, "user-a",
       failed("Desktop account changed")},
      {"switch during write approval", write_input("new.txt", "data"), false, false, true, "user-b",
       "User denied the write. End local work for this turn."},
      {"sign-out during command approval", command_input("touch ran.txt"), false, false, true, std::nullopt,
       "User denied the command. End local work for this turn."},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh id per case, so no case replays the outcome of an earlier one.
    std::string call = "call-" + std::to_string(++index);
    app_.state().set_account("user-a");
    app_.on_message([](const agent::MessageDialog&) { return agent::DialogAnswer::Yes; });
    app_.on_pick([&](const std::string&) {
      return std::optional<agent::PickedFolder>({agent::PickedFolder::Form::Path, (tmp_ / "chat").string()});
    });
    if (c.during_approval) {
      // The chat's folder is picked first, without account changes.
      ASSERT_TRUE(call_tool(app_, tool_arguments(list_input("."), call + "-prep")).resolved);
    }
    // The case is captured by copy because the picker handler stays installed in app_ after the
    // loop and must not refer to a table that is gone.
    auto change = [&, c] {
      // Signing out first makes the same id come back as a new sign-in, which the call must treat
      // as another account.
      if (c.new_account == "user-a") app_.state().set_account(std::nullopt);
      app_.state().set_account(c.new_account);
    };
    app_.on_message([&, c, change](const agent::MessageDialog& dialog) {
      // The title tells the folder consent from a write or command approval, since both arrive
      // through the same handler.
      bool consent = dialog.title == "Allow Tovin to use a folder?";
      if ((consent && c.during_consent) || (!consent && c.during_approval)) change();
      return agent::DialogAnswer::Yes;
    });
    app_.on_pick([&, c, change](const std::string&) {
      if (c.during_picker) change();
      return std::optional<agent::PickedFolder>({agent::PickedFolder::Form::Path, (tmp_ / "chat").string()});
    });
    std::size_t dialogs_before = app_.dialog_count();
    CommandReply reply = call_tool(app_, tool_arguments(c.input, call));
    // Signed out, another id, or the same id in a new generation: not the call's account.
    EXPECT_EQ(reply, CommandReply::reject("Desktop account changed; inspect the prior operation before retrying"));
    // The first account replays what was stored, without a dialog.
    app_.on_message([](const agent::MessageDialog&) { return agent::DialogAnswer::Yes; });
    app_.state().set_account("user-a");
    std::size_t dialogs_after = app_.dialog_count();
    EXPECT_EQ(call_tool(app_, tool_arguments(c.input, call)), CommandReply::resolve(c.stored));
    EXPECT_EQ(app_.dialog_count(), dialogs_after);
    // Shows that the scripted dialog really opened, so the rejection did not come from an earlier
    // check.
    EXPECT_GT(dialogs_after, dialogs_before);
  }
  // The Yes given after the account change was not acted on: neither the write nor the command
  // ran.
  EXPECT_FALSE(stdfs::exists(tmp_ / "chat" / "new.txt"));
  EXPECT_FALSE(stdfs::exists(tmp_ / "chat" / "ran.txt"));
}

TEST_F(AgentCommand, AccountChangeAfterTheOperationKeepsTheOutcome) {
  std::atomic<bool> approved{false};
  app_.on_message([&](const agent::MessageDialog& dialog) {
    if (dialog.title == "Allow Tovin to run this command?") approved = true;
    return agent::DialogAnswer::Yes;
  });
  auto reply = std::async(std::launch::async, [&] {
    return call_tool(app_, tool_arguments(command_input("sleep 0.5; echo done"), "slow"));
  });
  while (!approved) std::this_thread::sleep_for(5ms);
  // approved is set before the handler returns, so the pause lets the call get past the account
  // check that follows the approval. It is well under the half second the command sleeps, so the
  // switch lands while the command runs. A switch made too early would be stored as a denial, as
  // in the test above.
  std::this_thread::sleep_for(100ms);
  app_.state().set_account("user-b");
  EXPECT_EQ(reply.get(), CommandReply::reject("Desktop account changed; inspect the prior operation before retrying"));
  // Another account may not reuse the identity; the first one replays the outcome.
  EXPECT_EQ(call_tool(app_, tool_arguments(command_input("sleep 0.5; echo done"), "slow")),
            CommandReply::reject("Legacy operation outcome requires inspection before a new call"));
  app_.state().set_account("user-a");
  EXPECT_EQ(call_tool(app_, tool_arguments(command_input("sleep 0.5; echo done"), "slow")),
            CommandReply::resolve("done\n\n[exit status: 0; output limited to 12KB]"));
}

// The folder choice belongs to one chat within one sign-in. Reads need no approval, so the dialog
// count here is the number of folder consents; the picker is tracked separately by its titles.
TEST_F(AgentCommand, NewGenerationAsksForTheFolderAgain) {
  EXPECT_TRUE(call_tool(app_, tool_arguments(read_input("notes.txt"), "one")).resolved);
  EXPECT_TRUE(call_tool(app_, tool_arguments(read_input("notes.txt"), "two")).resolved);
  EXPECT_EQ(app_.dialog_count(), 1u);
  EXPECT_EQ(app_.picker_titles(), std::vector<std::string>{"Choose a folder for this Tovin chat"});
  app_.state().set_account(std::nullopt);
  app_.state().set_account("user-a");
  EXPECT_TRUE(call_tool(app_, tool_arguments(read_input("notes.txt"), "three")).resolved);
  EXPECT_EQ(app_.dialog_count(), 2u);
  // Another chat asks on its own.
  std::string other_session(36, 's');
  // Reuses the call id one under another session id. It runs as a new call because the session is
  // part of the identity; a replay would have left the dialog count at 2.
  EXPECT_TRUE(call_tool(app_, tool_arguments(read_input("notes.txt"), "one", other_session)).resolved);
  EXPECT_EQ(app_.dialog_count(), 3u);
}

}  // namespace
}  // namespace orvane::testing
