// Shell commands for real under /bin/sh: output, status lines, limits, the process group, the spool.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "agent/receipts.hpp"
#include "agent/shell.hpp"
#include "support/agent_fixtures.hpp"
#include "support/test_support.hpp"

namespace orvane::testing {
namespace {

using agent::CommandReply;
using namespace std::chrono_literals;

// Shared end of the status lines, closing bracket included; the expected texts add only the
// opening bracket and the status.
const std::string kSuffix = "; output limited to 12KB]";

class AgentShell : public ::testing::Test {
 protected:
  AgentShell() : app_(tmp_ / "data", make_folder()) {}
  stdfs::path make_folder() {
    stdfs::create_directories(tmp_ / "chat");
    // The path is resolved because pwd and the approval dialog are compared with it. The function
    // assigns folder_ while app_ is being initialised, so folder_ must stay declared before app_.
    folder_ = stdfs::canonical(tmp_ / "chat");
    return folder_;
  }
  void SetUp() override { app_.state().set_account("user-a"); }

  CommandReply run(const std::string& command, const std::string& call = "") {
    ScriptedWindow window;
    std::string id = call.empty() ? "call-" + std::to_string(++calls_) : call;
    return call_tool(app_, window, tool_arguments(command_input(command), id), std::chrono::seconds(90));
  }
  // Whether a process is gone (or only a zombie waiting for its new parent).
  static bool process_ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
  }
  static pid_t read_pid(const stdfs::path& file) { return static_cast<pid_t>(std::stol(read_text(file))); }
  // Whether some process of the group, other than a zombie, is still there.
  static bool group_alive(pid_t group) {
    DIR* processes = ::opendir("/proc");
    if (processes == nullptr) return false;
    bool alive = false;
    while (dirent* process = ::readdir(processes)) {
      std::ifstream stat(std::string("/proc/") + process->d_name + "/stat");
      std::string line;
      if (!stat || !std::getline(stat, line)) continue;
      // "pid (name) state ppid pgrp ...": the name may hold any character, so read after its end.
      std::istringstream fields(line.substr(line.rfind(')') + 1));
      char state = 0;
      pid_t parent = 0, pgrp = 0;
      alive = alive || (fields >> state >> parent >> pgrp && pgrp == group && state != 'Z');
    }
    ::closedir(processes);
    return alive;
  }
  // Whether some process still holds `file` open after its removal.
  static bool removed_file_held(const stdfs::path& file) {
    const std::string removed = file.string() + " (deleted)";
    DIR* processes = ::opendir("/proc");
    if (processes == nullptr) return false;
    bool held = false;
    while (dirent* process = ::readdir(processes)) {
      std::string fds = std::string("/proc/") + process->d_name + "/fd";
      DIR* listing = ::opendir(fds.c_str());
      if (listing == nullptr) continue;
      while (dirent* fd = ::readdir(listing)) {
        char target[4096];
        ssize_t length = ::readlink((fds + "/" + fd->d_name).c_str(), target, sizeof target);
        held = held || (length > 0 && std::string(target, static_cast<std::size_t>(length)) == removed);
      }
      ::closedir(listing);
    }
    ::closedir(processes);
    return held;
  }

  TempDir tmp_;
  stdfs::path folder_;
  ScriptedApp app_;
  int calls_ = 0;
};

TEST_F(AgentShell, OutputAndStatusLines) {
  ::setenv("ORVANE_SHELL_TEST_MARK", "inherited", 1);
  write_text(tmp_ / "outside.txt", "outside");
  struct Case {
    std::string command;
    // One newline always separates the output from the status line. Output without a final newline
    // gives "ok\n[exit", and output that ends in one gives an empty line between them.
    std::string expected;
  };
  // Both output streams arrive in the order they were written, standard input is at its end from
  // the start, and the environment is inherited. Each invalid byte becomes one replacement
  // character, so \377\376 gives two. A shell ended by a signal is reported with the number and
  // name of that signal.
  const Case cases[] = {
      {"printf out1; printf err1 >&2; printf out2; printf err2 >&2", "out1err1out2err2\n[exit status: 0" + kSuffix},
      {"echo word; echo other >&2", "word\nother\n\n[exit status: 0" + kSuffix},
      {"exit 3", "\n[exit status: 3" + kSuffix},
      {"echo partial; kill -TERM $$", "partial\n\n[signal: 15 (SIGTERM)" + kSuffix},
      {"kill -KILL $$", "\n[signal: 9 (SIGKILL)" + kSuffix},
      {"pwd", folder_.string() + "\n\n[exit status: 0" + kSuffix},
      {"cat; echo read-nothing", "read-nothing\n\n[exit status: 0" + kSuffix},
      {"echo $ORVANE_SHELL_TEST_MARK", "inherited\n\n[exit status: 0" + kSuffix},
      {"printf 'ok\\377\\376ok'", "ok\xEF\xBF\xBD\xEF\xBF\xBDok\n[exit status: 0" + kSuffix},
      // The folder is only the working directory: the command reaches any path, as the dialog says.
      {"cat " + (tmp_ / "outside.txt").string(), "outside\n[exit status: 0" + kSuffix},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.command), CommandReply::resolve(c.expected)) << c.command;
  }
  ::unsetenv("ORVANE_SHELL_TEST_MARK");
  // Every spool is gone; only guards and receipts remain.
  for (const auto& entry : stdfs::directory_iterator(app_.receipts_dir())) {
    // A spool has no extension, so this check would find one left by any of the commands.
    EXPECT_EQ(entry.path().extension(), ".json") << entry.path();
  }
}

TEST_F(AgentShell, ApprovalTextAndRefusal) {
  EXPECT_EQ(run("touch made.txt"), CommandReply::resolve("\n[exit status: 0" + kSuffix));
  // The folder dialog came earlier, so the last one shown is the command's. Its long sentence is
  // broken after exactly 80 characters, even in the middle of the word "will".
  EXPECT_EQ(app_.dialogs().back(),
            (ShownDialog{"Allow Tovin to run this command?",
                         "Working folder: " + folder_.string() +
                             "\nThis command can access files and applications outside this folder. Its output w\n"
                             "ill be sent to your hosted chat.\n\ntouch made.txt",
                         agent::DialogButtons::YesNo}));
  EXPECT_TRUE(stdfs::exists(folder_ / "made.txt"));

  app_.on_message([](const agent::MessageDialog&) { return agent::DialogAnswer::No; });
  EXPECT_EQ(run("touch refused.txt"), CommandReply::resolve("User denied the command. End local work for this turn."));
  EXPECT_FALSE(stdfs::exists(folder_ / "refused.txt"));
}

TEST_F(AgentShell, InvalidCommandsAreRefusedBeforeAnyDialog) {
  // This listing settles the folder first, so a later rise in the dialog count could only come
  // from a command that was wrongly offered for approval.
  ASSERT_TRUE(call_tool(app_, tool_arguments(list_input("."), "pick")).resolved);
  std::size_t dialogs = app_.dialog_count();
  const std::string invalid = failed("Invalid command length or hidden characters");
  // The cases are an empty command, one byte over 8000, a tab, line breaks, a zero-width space, a
  // C1 control and DEL. The literal with the zero-width space is split because the following "a"
  // would otherwise be read as part of the hex escape.
  for (std::string command : {std::string(), std::string(8001, 'e'), std::string("echo\ta"),
                              std::string("echo a\nrm x"), std::string("echo a\r"),
                              std::string("echo \xE2\x80\x8B"
                                          "a"),
                              std::string("echo \xC2\x85"), std::string("echo \x7F")}) {
    EXPECT_EQ(run(command), CommandReply::resolve(invalid)) << command.size();
  }
  EXPECT_EQ(app_.dialog_count(), dialogs);
  // 8000 bytes pass the length check; such a command is then too large to show.
  EXPECT_EQ(run(std::string(8000, 'e')),
            CommandReply::resolve(failed("Operation is too large to display in full. Use a smaller write or command")));
  EXPECT_EQ(app_.dialog_count(), dialogs);
}

TEST_F(AgentShell, TheSpoolIsPrivateBesideTheReceiptAndRemoved) {
  auto receipt = agent::tool_receipt_path(app_.receipts_dir(), "user-a", kSessionId, "spool-call");
  auto spool = agent::spool_path(receipt);
  auto reply = run("stat -c %a " + spool.string() + "; ls " + app_.receipts_dir().string() + " | wc -l", "spool-call");
  // Mode 0600; guard, receipt and spool were in the directory while the command ran.
  EXPECT_EQ(reply, CommandReply::resolve("600\n3\n\n[exit status: 0" + kSuffix));
  EXPECT_FALSE(stdfs::exists(spool));

  // A spool name that is taken: the system error text, nothing run.
  write_text(folder_ / ".." / "taken", "");
  agent::RunningCommands running;
  auto outcome = agent::execute_command(folder_, "touch ran.txt", folder_ / ".." / "taken", running);
  EXPECT_EQ(outcome, agent::Outcome::failure("File exists (os error 17)"));
  EXPECT_FALSE(stdfs::exists(folder_ / "ran.txt"));
  // A working folder that is gone: the start fails with the system error text.
  outcome = agent::execute_command(tmp_ / "gone", "true", tmp_ / "spool-2", running);
  EXPECT_EQ(outcome, agent::Outcome::failure("No such file or directory (os error 2)"));
}

TEST_F(AgentShell, OutputLimitStopsTheWholeProcessGroup) {
  auto start = std::chrono::steady_clock::now();
  // yes never ends by itself, so only the output limit can finish this command. The background
  // sleep shows whether the stop reaches processes other than the shell.
  auto reply = run("sleep 300 & echo $! > bg.pid; yes 0123456789");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  std::string expected;
  while (expected.size() < 12000) expected += "0123456789\n";
  // Each line has 11 bytes, so the loop stops at 1091 lines or 12001 bytes. The cut removes just
  // the last newline, and the kept output ends in a full row of digits.
  expected.resize(12000);
  EXPECT_EQ(reply, CommandReply::resolve(expected +
                                         "\n[command output limit reached; inspect partial effects before "
                                         "retrying" +
                                         kSuffix));
  pid_t background = read_pid(folder_ / "bg.pid");
  // Signals and reaping take effect a little later than the reply, so the process is polled for up
  // to 100 x 20 ms, about two seconds.
  for (int i = 0; i < 100 && !process_ended(background); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(process_ended(background));
  EXPECT_EQ(std::distance(stdfs::directory_iterator(app_.receipts_dir()), {}), 2);
}

TEST_F(AgentShell, WhatTheShellLeavesInItsGroupEndsWithIt) {
  auto receipt = agent::tool_receipt_path(app_.receipts_dir(), "user-a", kSessionId, "job-call");
  auto spool = agent::spool_path(receipt);
  // A child that has left the group (it says so once it has), then a writer left in the group.
  auto reply =
      run("echo $$ > sh.pid; setsid sh -c 'echo $$ > left.pid; exec sleep 300' </dev/null >/dev/null 2>&1 & "
          "while [ ! -s left.pid ]; do sleep 0.01; done; echo started; "
          "while :; do echo data; sleep 0.01; done & echo $! > job.pid",
          "job-call");
  pid_t job = read_pid(folder_ / "job.pid");
  pid_t left = read_pid(folder_ / "left.pid");
  pid_t group = read_pid(folder_ / "sh.pid");
  EXPECT_TRUE(reply.resolved);
  EXPECT_TRUE(reply.text.starts_with("started\n")) << reply.text;
  EXPECT_TRUE(reply.text.ends_with("\n[exit status: 0" + kSuffix)) << reply.text;
  // Nothing of the group writes into the removed spool any more.
  EXPECT_TRUE(wait_until([&] { return process_ended(job); }, 2s));
  EXPECT_TRUE(wait_until([&] { return !group_alive(group); }, 2s));
  EXPECT_TRUE(wait_until([&] { return !removed_file_held(spool); }, 2s));
  EXPECT_FALSE(stdfs::exists(spool));
  // The child outside the group is left alone.
  EXPECT_FALSE(process_ended(left));
  ::kill(left, SIGKILL);
  if (group_alive(group)) ::kill(-group, SIGKILL);
}

TEST_F(AgentShell, StoppingTheRunningCommandsKillsTheirGroupsAndWaitsForTheReap) {
  std::optional<CommandReply> reply;
  std::thread caller([&] { reply = run("echo $$ > sh.pid; sleep 300 & echo $! > bg.pid; sleep 2; touch late.txt"); });
  ASSERT_TRUE(wait_until(
      [&] { return stdfs::exists(folder_ / "bg.pid") && read_text(folder_ / "bg.pid").ends_with('\n'); }, 10s));
  auto start = std::chrono::steady_clock::now();
  app_.state().running_commands().stop_all(5s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  // The shell is reaped by its runner, not left a zombie; its background child went with the group.
  pid_t shell = read_pid(folder_ / "sh.pid");
  EXPECT_FALSE(stdfs::exists("/proc/" + std::to_string(shell)));
  pid_t background = read_pid(folder_ / "bg.pid");
  EXPECT_TRUE(wait_until([&] { return process_ended(background); }, 2s));
  caller.join();
  EXPECT_EQ(reply, CommandReply::resolve("\n[signal: 9 (SIGKILL)" + kSuffix));

  // Once stopped, a command that still gets approved is killed as soon as it starts.
  EXPECT_EQ(run("sleep 1; touch after.txt"), CommandReply::resolve("\n[signal: 9 (SIGKILL)" + kSuffix));
  std::this_thread::sleep_for(2500ms);
  EXPECT_FALSE(stdfs::exists(folder_ / "late.txt"));
  EXPECT_FALSE(stdfs::exists(folder_ / "after.txt"));
}

// The one slow test: a command that outlives the 60-second limit.
TEST_F(AgentShell, SlowCommandTimesOutAfterSixtySeconds) {
  auto start = std::chrono::steady_clock::now();
  auto reply = run("echo started; sleep 120 & echo $! > bg.pid; sleep 120");
  auto elapsed = std::chrono::steady_clock::now() - start;
  // The lower bound shows that the command got its full time, the upper one that the stop did not
  // wait for either 120-second sleep.
  EXPECT_GE(elapsed, 60s);
  EXPECT_LT(elapsed, 62s);
  EXPECT_EQ(reply,
            CommandReply::resolve("started\n\n[command timed out; inspect partial effects before retrying" + kSuffix));
  pid_t background = read_pid(folder_ / "bg.pid");
  for (int i = 0; i < 100 && !process_ended(background); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(process_ended(background));
}

}  // namespace
}  // namespace orvane::testing
