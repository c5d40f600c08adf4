// Where the real shell puts the navigation guard module and the tray icon: never in a runtime
// directory that someone else can write or swap, and what a killed run left there goes at the next
// start, while what a running process owns stays.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

#include "e2e_support.hpp"
#include "tray_bus.hpp"

namespace orvane::e2e {
namespace {

const std::string kOnboardingTitle = "Set up Orvane";

// The fields of /proc/<pid>/stat after the command name: the state first, the parent's id second,
// the start time twentieth.
std::vector<std::string> stat_fields(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream stream(text.substr(close + 1));
  std::vector<std::string> fields;
  for (std::string field; stream >> field;) fields.push_back(field);
  return fields;
}

pid_t parent_of(const std::string& pid) {
  auto fields = stat_fields(pid);
  return fields.size() > 1 ? std::stoi(fields[1]) : 0;
}

// The files named `file_name` that processes descended from `root` have mapped.
std::set<std::string> mapped_by_descendants(pid_t root, const std::string& file_name) {
  std::set<pid_t> family = {root};
  std::set<std::string> mapped;
  bool grew = true;
  while (grew) {
    grew = false;
    for (const auto& entry : stdfs::directory_iterator("/proc")) {
      std::string pid = entry.path().filename().string();
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      if (family.count(parent_of(pid)) != 0 && family.insert(std::stoi(pid)).second) grew = true;
    }
  }
  for (pid_t pid : family) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::string line;
    while (std::getline(maps, line)) {
      auto slash = line.find('/');
      if (slash != std::string::npos && line.ends_with("/" + file_name)) mapped.insert(line.substr(slash));
    }
  }
  return mapped;
}

std::optional<std::string> tray_icon_directory(const StandinWatcher& watcher) {
  auto found = watcher.registrations();
  if (found.empty()) return std::nullopt;
  return item_properties(TrayItem{found.back().first, found.back().second})["IconThemePath"];
}

TEST(PrivateDirectoryE2E, ARuntimeDirectoryOthersCanWriteOrSwapOrThatMapsNoCodeIsPassedOverForTheCacheDirectory) {
  struct Row {
    const char* name;
    unsigned mode;
    bool other_owner;
    bool noexec;  // a file system of its own, mounted noexec in the shell's own mount namespace
  };
  for (const Row& row :
       {Row{"world-writable without the sticky bit", 0777, false, false},
        Row{"owned by another user", 0700, true, false}, Row{"on a noexec mount", 0700, false, true}}) {
    SCOPED_TRACE(row.name);
    ShellHome home;
    stdfs::path runtime = testing::make_directory(home.path("runtime"), row.mode);
    if (row.other_owner) {
      ASSERT_EQ(::chown(runtime.c_str(), 65534, 65534), 0);
    }
    const stdfs::path cache = home.path(".cache");
    StandinWatcher watcher(home.path("watcher.log"));
    ASSERT_TRUE(watcher.ready());
    const std::map<std::string, std::string> environment = {{"XDG_RUNTIME_DIR", runtime.string()}};
    std::optional<Running> shell;
    if (row.noexec) {
      shell.emplace("/usr/bin/unshare",
                    std::vector<std::string>{"--mount", "sh", "-c",
                                             "mount -t tmpfs -o noexec,mode=0700 tmpfs \"$1\" && exec \"$0\" "
                                             "launch-onboarding",
                                             testing::desktop_exe().string(), runtime.string()},
                    home, environment);
    } else {
      shell.emplace(testing::desktop_exe(), std::vector<std::string>{"launch-onboarding"}, home, environment);
    }
    ASSERT_TRUE(wait_until([&] { return home.log_count("report loaded onboarding=object") == 1; }, 30s))
        << home.log_text() << shell->err();
    ASSERT_TRUE(wait_until([&] { return tray_icon_directory(watcher).has_value(); }, 20s)) << shell->err();

    // The runtime directory as the shell sees it: nothing of the shell's went there, but for the tray
    // icon on a noexec mount, which maps no code.
    std::set<std::string> in_runtime =
        private_directories_in(stdfs::path("/proc") / std::to_string(shell->pid()) / "root" / runtime.relative_path());
    EXPECT_EQ(in_runtime.size(), row.noexec ? 1u : 0u);
    if (row.noexec && !in_runtime.empty()) {
      EXPECT_TRUE(in_runtime.begin()->starts_with("orvane-tray-")) << *in_runtime.begin();
    }
    // The page's web process runs the guard written into the user's cache directory, and only that.
    std::set<std::string> guards;
    ASSERT_TRUE(wait_until(
        [&] {
          guards = mapped_by_descendants(shell->pid(), "navigation-guard.so");
          return !guards.empty();
        },
        10s));
    for (const auto& guard : guards) {
      EXPECT_EQ(stdfs::path(guard).parent_path().parent_path(), cache) << guard;
      EXPECT_TRUE(stdfs::path(guard).parent_path().filename().string().starts_with("orvane-webview-")) << guard;
    }
    auto icons = tray_icon_directory(watcher);
    ASSERT_TRUE(icons);
    EXPECT_EQ(stdfs::path(*icons).parent_path(), row.noexec ? runtime : cache) << *icons;

    ASSERT_EQ(::kill(shell->pid(), SIGTERM), 0);
    ASSERT_EQ(shell->wait(15s), 0) << shell->err();
    // Both directories go at the exit.
    EXPECT_TRUE(private_directories_in(cache).empty());
    EXPECT_TRUE(private_directories_in(runtime).empty());
  }
}

TEST(PrivateDirectoryE2E, WhatAKilledRunLeftGoesAtTheNextStartWhileARunningProcesssDirectoriesStay) {
  ShellHome home;
  stdfs::path runtime = testing::make_directory(home.path("runtime"), 0700);
  const std::map<std::string, std::string> environment = {{"XDG_RUNTIME_DIR", runtime.string()}};
  // Directories of a process that still runs (this test), named with its process id and start time.
  auto fields = stat_fields(std::to_string(::getpid()));
  ASSERT_GE(fields.size(), 20u);
  const std::string marker = std::to_string(::getpid()) + "-" + fields[19];
  const std::set<std::string> running = {"orvane-webview-" + marker + "-Live01", "orvane-tray-" + marker + "-Live01"};
  for (const auto& name : running) testing::make_directory(runtime / name, 0700);
  StandinWatcher watcher(home.path("watcher.log"));
  ASSERT_TRUE(watcher.ready());

  std::set<std::string> killed;
  {
    Running first(testing::desktop_exe(), {"launch-onboarding"}, home, environment);
    ASSERT_TRUE(wait_until([&] { return windows_titled(kOnboardingTitle) == 1; }, 30s)) << first.err();
    ASSERT_TRUE(wait_until([&] { return private_directories_in(runtime).size() == running.size() + 2; }, 20s));
    for (const auto& name : private_directories_in(runtime)) {
      if (running.count(name) == 0) killed.insert(name);
    }
    first.kill();
  }
  // A killed run cleans nothing up.
  ASSERT_EQ(killed.size(), 2u);
  for (const auto& name : killed) ASSERT_TRUE(stdfs::exists(runtime / name)) << name;
  ASSERT_TRUE(wait_until([&] { return windows_titled(kOnboardingTitle) == 0; }, 10s));

  Running second(testing::desktop_exe(), {"launch-onboarding"}, home, environment);
  ASSERT_TRUE(wait_until([&] { return windows_titled(kOnboardingTitle) == 1; }, 30s)) << second.err();
  // The second run's own two directories are there once its tray is.
  std::set<std::string> now;
  ASSERT_TRUE(wait_until(
      [&] {
        now = private_directories_in(runtime);
        std::size_t own = 0;
        for (const auto& name : now) own += killed.count(name) == 0 && running.count(name) == 0 ? 1 : 0;
        return own == 2;
      },
      20s));
  for (const auto& name : killed) EXPECT_EQ(now.count(name), 0u) << name << " is still there";
  for (const auto& name : running) EXPECT_EQ(now.count(name), 1u) << name << " was removed";

  ASSERT_EQ(::kill(second.pid(), SIGTERM), 0);
  ASSERT_EQ(second.wait(15s), 0) << second.err();
  EXPECT_EQ(private_directories_in(runtime), running);
}

}  // namespace
}  // namespace orvane::e2e
