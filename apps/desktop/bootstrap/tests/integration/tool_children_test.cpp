// The companion tool's children of the shell: session commands and the update check, against
// scripted tools on real processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>

#include "desktop/session.hpp"
#include "desktop/updates.hpp"
#include "support/script_tool.hpp"

namespace orvane {
namespace {

using testing::script_printing;
using testing::TempDir;
using testing::write_script;

// Runs session commands and update checks on small shell scripts and judges them by output, error
// code, arguments, environment and elapsed time. A test writes its script under the fixture's
// temporary HOME, then hands over the path either as a bare command for run_session_command or
// inside a receipt for the fetch, sign-out and update calls. Scripts that must show how they were
// called leave a log or counter file, which the test reads once the call has returned. Variables
// set with setenv belong to the whole process, so children inherit them unless the code under test
// removes them.
contracts::NativeInstallReceiptV1 receipt_with_tool(const std::filesystem::path& tool) {
  contracts::NativeInstallReceiptV1 receipt;
  receipt.cli_path = tool.string();
  receipt.channel = "stable";
  return receipt;
}

// Skips the receipt, so a test reaches run_session_command directly, without the arguments that
// the fetch and sign-out calls add.
process::SpawnOptions command_of(const std::filesystem::path& tool) {
  process::SpawnOptions command;
  command.program = tool.string();
  return command;
}

// googletest builds a new fixture for each test, so scripts, logs and credentials from one test
// are not found by the next.
class ToolChildren : public ::testing::Test {
 protected:
  // HOME must point at the temporary directory before any call, because the credentials are looked
  // up in .orvane below it.
  void SetUp() override {
    ::setenv("HOME", home_.path().c_str(), 1);
    ::setenv("ORVANE_DISABLE_FAILURE_REPORTING", "1", 1);
  }
  TempDir home_;
};

// Output over the cap is cut, not reported: the command still succeeds, and the damage shows only
// when the session is parsed.
TEST_F(ToolChildren, SessionOutputCapIs64000Bytes) {
  // Pads one cookie string to an exact total: the head is 35 bytes and the closing part 3, so
  // 64000 needs 63962 filler bytes.
  auto session_of_size = [](std::size_t size) {
    std::string head = "{\"authenticated\":false,\"cookies\":[\"";
    return head + std::string(size - head.size() - 3, 'x') + "\"]}";
  };
  std::string exact = session_of_size(64000);
  ASSERT_EQ(exact.size(), 64000u);
  auto fits = session::run_session_command(command_of(script_printing(home_.path(), "fits", exact)));
  ASSERT_TRUE(fits.ok());
  EXPECT_EQ(*fits, exact);
  EXPECT_TRUE(session::read_desktop_session(*fits).ok());

  std::string over = session_of_size(64001);
  auto cut = session::run_session_command(command_of(script_printing(home_.path(), "over", over)));
  ASSERT_TRUE(cut.ok());
  // The one byte lost from 64001 is the final brace, which leaves the JSON object unclosed and
  // makes read_desktop_session fail.
  EXPECT_EQ(cut->size(), 64000u);
  EXPECT_FALSE(session::read_desktop_session(*cut).ok());
}

// A bad exit status, death by signal and a failed start all give the same error code with no
// source attached. The first case prints valid JSON before exiting with 1, so good output does not
// outweigh the status.
TEST_F(ToolChildren, SessionCommandFailures) {
  struct Case {
    const char* name;
    std::string body;
  };
  const Case cases[] = {
      {"exit 1", "echo '{}'; exit 1"},
      {"signal", "kill -9 $$"},
      {"missing program", ""},
  };
  for (const auto& c : cases) {
    // The missing program is picked by its case name, and its path is never created, so the start
    // itself fails.
    auto tool = std::string(c.name) == "missing program" ? home_ / "absent" : write_script(home_.path(), "t", c.body);
    auto result = session::run_session_command(command_of(tool));
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_STREQ(result.error().code(), "agent-session-failed");
    EXPECT_FALSE(result.error().source().has_value());
  }
}

TEST_F(ToolChildren, GrandchildHoldingThePipeFailsAfterOneSecond) {
  // The background sleep inherits standard output and keeps the pipe open for 5 seconds after the
  // shell has exited with 0, so end of file does not arrive with the exit.
  auto tool = write_script(home_.path(), "t", "echo '{}'; (sleep 5) & exit 0");
  auto start = std::chrono::steady_clock::now();
  auto result = session::run_session_command(command_of(tool));
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(result.ok());
  EXPECT_GE(elapsed, std::chrono::milliseconds(950));
  // Ending well under 5 seconds shows that the call gave up on the pipe and did not wait for the
  // grandchild.
  EXPECT_LT(elapsed, std::chrono::milliseconds(3000));
}

TEST_F(ToolChildren, SessionEnvironmentLosesTokenAndBaseUrl) {
  ::setenv("ORVANE_TOKEN", "secret", 1);
  ::setenv("ORVANE_BASE_URL", "https://x", 1);
  ::setenv("ORVANE_OTHER", "kept", 1);
  // The form ${NAME-unset} prints "unset" only for a variable that does not exist; one merely
  // emptied would print nothing. The line sent to standard error must stay out of the result.
  auto tool = write_script(
      home_.path(), "t",
      "printf '%s|%s|%s' \"${ORVANE_TOKEN-unset}\" \"${ORVANE_BASE_URL-unset}\" \"$ORVANE_OTHER\"; echo oops >&2");
  auto result = session::run_session_command(command_of(tool));
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(*result, "unset|unset|kept");
}

TEST_F(ToolChildren, FetchPassesArgumentsAndStampsTheCredentialVersion) {
  testing::write_text(home_ / ".orvane/credentials.json", "{\"token\":1}");
  auto log = home_ / "args.log";
  auto tool =
      write_script(home_.path(), "t",
                   "printf '%s\\n' \"$@\" > '" + log.string() + "'\necho '{\"authenticated\":false,\"cookies\":[]}'");
  auto session =
      session::fetch_current_session_at(receipt_with_tool(tool), "https://agent.test", std::string("user-1"));
  ASSERT_TRUE(session.ok());
  // One argument is printed per line, so this pins their order and boundaries as well as their
  // text.
  EXPECT_EQ(testing::read_text(log),
            "installer\ncreate-chat-session\n--base-url\nhttps://agent.test\n--json\n--current-user-id\nuser-1\n");
  EXPECT_EQ(session.value().credential_version, session::credential_version());
  // The comparison above would also hold if both versions were absent, so presence is checked
  // separately.
  ASSERT_TRUE(session::credential_version().has_value());
  EXPECT_EQ(session::credential_version()->size(), 64u);

  auto without_user = session::fetch_current_session_at(receipt_with_tool(tool), "https://agent.test", std::nullopt);
  ASSERT_TRUE(without_user.ok());
  // The script truncates its log on each run, so this holds the second call alone: with no user
  // id, the flag goes as well as its value.
  EXPECT_EQ(testing::read_text(log), "installer\ncreate-chat-session\n--base-url\nhttps://agent.test\n--json\n");
}

// A fetch counts only if the credentials are the same before and after the tool ran; otherwise the
// tool is run again, up to three runs in all.
TEST_F(ToolChildren, FetchRetriesWhileTheCredentialsChange) {
  auto counter = home_ / "runs";
  auto credentials = home_ / ".orvane/credentials.json";
  // The script writes the credentials by shell redirection, which does not create missing
  // directories.
  std::filesystem::create_directories(credentials.parent_path());
  // Rewrites the credentials on its first `changes` runs.
  auto tool_changing = [&](int changes) {
    // The counter file carries the run number between processes, starting from 0 when absent. The
    // credentials get the run number followed by the process id, so their content differs on each
    // changing run.
    return write_script(home_.path(), "t" + std::to_string(changes),
                        "n=$(cat '" + counter.string() + "' 2>/dev/null || echo 0); n=$((n+1)); echo $n > '" +
                            counter.string() + "'\nif [ $n -le " + std::to_string(changes) + " ]; then echo $n$$ > '" +
                            credentials.string() + "'; fi\necho '{\"authenticated\":false,\"cookies\":[]}'");
  };
  std::filesystem::remove(counter);
  auto once = session::fetch_current_session_at(receipt_with_tool(tool_changing(1)), "https://a.test", std::nullopt);
  ASSERT_TRUE(once.ok());
  // Run 1 changes the credentials and is discarded; run 2 leaves them alone and is accepted.
  EXPECT_EQ(testing::read_text(counter), "2\n");

  // Without this reset the count would go on from 2: run 3 would change the file, run 4 would not,
  // and the fetch would succeed.
  std::filesystem::remove(counter);
  auto always = session::fetch_current_session_at(receipt_with_tool(tool_changing(3)), "https://a.test", std::nullopt);
  EXPECT_FALSE(always.ok());
  EXPECT_EQ(testing::read_text(counter), "3\n");

  // No credentials file before and after: equal, no version.
  std::filesystem::remove(credentials);
  auto tool = script_printing(home_.path(), "plain", "{\"authenticated\":false,\"cookies\":[]}");
  auto none = session::fetch_current_session_at(receipt_with_tool(tool), "https://a.test", std::nullopt);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none.value().credential_version.has_value());
}

// Only a JSON object whose success member is the boolean true counts; surrounding spaces and other
// members are allowed, the string "true" and trailing text are not.
TEST_F(ToolChildren, SignOutNeedsSuccessTrue) {
  struct Case {
    const char* output;
    bool ok;
  };
  const Case cases[] = {
      {R"({"success":true})", true},
      {R"( {"success":true,"other":[1,2]} )", true},
      {R"({"success":"true"})", false},
      {R"({"success":false})", false},
      {R"({})", false},
      {R"([true])", false},
      {R"({"success":true} trailing)", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto tool = script_printing(home_.path(), "signout", c.output);
    EXPECT_EQ(session::sign_out_session(receipt_with_tool(tool), "abc").ok(), c.ok) << c.output;
  }
  auto log = home_ / "args.log";
  auto tool =
      write_script(home_.path(), "t", "printf '%s\\n' \"$@\" > '" + log.string() + "'\necho '{\"success\":true}'");
  ASSERT_TRUE(session::sign_out_session(receipt_with_tool(tool), "v123").ok());
  EXPECT_EQ(testing::read_text(log), "installer\nsign-out-chat\n--credential-version\nv123\n--json\n");
}

TEST_F(ToolChildren, SlowSessionToolIsKilledAtSixtySeconds) {
  // The one slow test of this file: a complete answer after 61 seconds is too late.
  auto tool = script_printing(home_.path(), "slow", "{\"authenticated\":false,\"cookies\":[]}", 0, "sleep 61");
  auto start = std::chrono::steady_clock::now();
  auto result = session::run_session_command(command_of(tool));
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(result.ok());
  EXPECT_GE(elapsed, std::chrono::seconds(60));
  EXPECT_LT(elapsed, std::chrono::seconds(63));
}

// Covers both waits in one test, since the session command and the update check each have to
// handle the failed query.
TEST_F(ToolChildren, AFailedExitStatusQueryKillsAtOnce) {
  // With SIGCHLD ignored the system reaps ended children itself, so asking for the exit status of
  // one fails (ECHILD): the waits end then, long before their 60 and 90 seconds.
  struct sigaction ignore = {}, previous = {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &previous), 0);
  auto session_tool = script_printing(home_.path(), "session", "{\"authenticated\":false,\"cookies\":[]}");
  auto update_tool = script_printing(home_.path(), "update", "{\"success\":true,\"desktop\":{\"status\":\"current\"}}");
  auto start = std::chrono::steady_clock::now();
  auto session = session::run_session_command(command_of(session_tool));
  auto update = desktop_updates::check(receipt_with_tool(update_tool));
  // The time is taken and the old SIGCHLD handling restored before the first ASSERT, because a
  // failing ASSERT leaves the test at once and later tests would run with the signal ignored.
  auto elapsed = std::chrono::steady_clock::now() - start;
  ::sigaction(SIGCHLD, &previous, nullptr);
  ASSERT_FALSE(session.ok());
  EXPECT_STREQ(session.error().code(), "agent-session-failed");
  ASSERT_FALSE(update.ok());
  EXPECT_STREQ(update.error().code(), "desktop-update-check-failed");
  // The limit covers both calls together and is half the shorter budget, so neither can have
  // waited its time out.
  EXPECT_LT(elapsed, std::chrono::seconds(30));
}

TEST_F(ToolChildren, UpdateReportCapIs65536Bytes) {
  // The head takes 54 bytes and the end 2, so a report of 65536 bytes carries 65480 bytes of
  // padding.
  auto report = [](std::size_t size) {
    std::string head = "{\"success\":true,\"desktop\":{\"status\":\"current\"},\"pad\":\"";
    return head + std::string(size - head.size() - 2, 'p') + "\"}";
  };
  auto fits = desktop_updates::check(receipt_with_tool(script_printing(home_.path(), "fits", report(65536))));
  ASSERT_TRUE(fits.ok()) << fits.error().to_string();
  // Success with an empty value means that the check worked and found no update.
  EXPECT_FALSE(fits.value().has_value());
  auto over = desktop_updates::check(receipt_with_tool(script_printing(home_.path(), "over", report(65537))));
  ASSERT_FALSE(over.ok());
  EXPECT_STREQ(over.error().code(), "desktop-update-check-failed");
}

// Unlike a session command, the update check passes the token and base URL on, and it adds the
// tool's own path as ORVANE_NATIVE_CLI_PATH.
TEST_F(ToolChildren, UpdateCheckKeepsTheEnvironmentAndNamesTheTool) {
  ::setenv("ORVANE_TOKEN", "secret", 1);
  ::setenv("ORVANE_BASE_URL", "https://x", 1);
  auto log = home_ / "env.log";
  auto tool = write_script(
      home_.path(), "t",
      "printf '%s|%s|%s|%s' \"$ORVANE_TOKEN\" \"$ORVANE_BASE_URL\" \"$ORVANE_NATIVE_CLI_PATH\" \"$*\" > '" +
          log.string() +
          "'\necho '{\"success\":true,\"desktop\":{\"status\":\"update-available\",\"targetVersion\":\"0.2.0\"}}'");
  auto result = desktop_updates::check(receipt_with_tool(tool));
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.value(), std::optional<std::string>("0.2.0"));
  EXPECT_EQ(testing::read_text(log), "secret|https://x|" + tool.string() + "|update --check --cli-only --json");
}

TEST_F(ToolChildren, UpdateCheckFailures) {
  auto failing = desktop_updates::check(receipt_with_tool(write_script(home_.path(), "t", "exit 3")));
  EXPECT_FALSE(failing.ok());
  auto missing = desktop_updates::check(receipt_with_tool(home_ / "absent"));
  ASSERT_FALSE(missing.ok());
  // A failed start keeps its cause here, whereas the session command drops it.
  EXPECT_TRUE(missing.error().source().has_value());
  EXPECT_EQ(missing.error().diagnostic().error_class, "io-error");
}

TEST_F(ToolChildren, SlowUpdateToolIsKilledAtNinetySeconds) {
  // Slow on purpose: the budget is 90 seconds.
  auto tool =
      script_printing(home_.path(), "slow", "{\"success\":true,\"desktop\":{\"status\":\"current\"}}", 0, "sleep 92");
  auto start = std::chrono::steady_clock::now();
  auto result = desktop_updates::check(receipt_with_tool(tool));
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(result.ok());
  EXPECT_GE(elapsed, std::chrono::seconds(90));
  // The tool sleeps for 92 seconds, so returning sooner shows that the call did not wait for it to
  // finish.
  EXPECT_LT(elapsed, std::chrono::seconds(92));
}

}  // namespace
}  // namespace orvane
