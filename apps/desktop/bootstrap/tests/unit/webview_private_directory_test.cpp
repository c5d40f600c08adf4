// The web-view layer's private directories: which base directories qualify, how the directory is
// made there, and which leftovers a start removes.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "support/test_support.hpp"
#include "webview/private_directory.hpp"

namespace orvane::webview {
namespace {

namespace stdfs = std::filesystem;
using testing::TempDir;

constexpr uid_t kNobody = 65534;

std::vector<std::string> names_in(const stdfs::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : stdfs::directory_iterator(directory)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The marker of a process that has ended: taken while it ran, then it is killed and reaped.
std::string marker_of_ended_process() {
  pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  auto marker = process_marker(child);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_TRUE(marker);
  return marker.value_or("");
}

TEST(WebviewPrivateDirectory, BaseDirectoriesQualifyOnlyWhenNoOneElseCanWriteOrSwapThem) {
  struct Case {
    const char* name;
    std::function<stdfs::path(const TempDir&)> make;
    bool needs_root;
    BaseVerdict verdict;
  };
  auto directory = [](unsigned mode) {
    return [mode](const TempDir& dir) { return testing::make_directory(dir / "base", mode); };
  };
  const std::vector<Case> cases = {
      {"0700", directory(0700), false, BaseVerdict::usable},
      {"0755", directory(0755), false, BaseVerdict::usable},
      {"0777", directory(0777), false, BaseVerdict::writable_by_others},
      {"1777", directory(01777), false, BaseVerdict::writable_by_others},
      {"0770", directory(0770), false, BaseVerdict::writable_by_others},
      {"another user's",
       [](const TempDir& dir) {
         stdfs::path base = testing::make_directory(dir / "base", 0700);
         EXPECT_EQ(::chown(base.c_str(), kNobody, kNobody), 0);
         return base;
       },
       true, BaseVerdict::other_owner},
      {"a link to a good directory",
       [](const TempDir& dir) {
         testing::make_directory(dir / "good", 0700);
         stdfs::create_directory_symlink(dir / "good", dir / "base");
         return dir / "base";
       },
       false, BaseVerdict::not_a_directory},
      {"a file",
       [](const TempDir& dir) {
         testing::write_text(dir / "base", "", 0600);
         return dir / "base";
       },
       false, BaseVerdict::not_a_directory},
      {"missing", [](const TempDir& dir) { return dir / "base"; }, false, BaseVerdict::unavailable},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    if (row.needs_root && ::geteuid() != 0) continue;
    TempDir dir;
    stdfs::path base = row.make(dir);
    for (bool for_code : {false, true}) {
      OpenedBase opened = open_base_directory(base.string(), for_code);
      EXPECT_EQ(opened.verdict, row.verdict);
      EXPECT_EQ(opened.fd.valid(), row.verdict == BaseVerdict::usable);
    }
  }
}

TEST(WebviewPrivateDirectory, ANoexecMountServesTheIconButNotCode) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  TempDir dir;
  stdfs::path base = testing::make_directory(dir / "base", 0700);
  // In a mount namespace of a child of its own, so that the mount goes with it.
  pid_t child = ::fork();
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", base.c_str(), "tmpfs", MS_NOEXEC, "mode=0700") != 0) {
      ::_exit(2);
    }
    bool code = open_base_directory(base.string(), true).verdict == BaseVerdict::no_exec;
    bool icon = open_base_directory(base.string(), false).verdict == BaseVerdict::usable;
    std::vector<std::string> candidates = {base.string()};
    bool none = !make_private_directory(candidates, kGuardDirectoryPrefix, true, [](int) { return std::error_code(); });
    bool nothing_made = stdfs::is_empty(base);
    ::_exit(code && icon && none && nothing_made ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(WebviewPrivateDirectory, MadeInTheFirstCandidateThatQualifiesWithItsOwnersMarker) {
  TempDir dir;
  stdfs::path open_to_all = testing::make_directory(dir / "open", 0777);
  stdfs::path fails = testing::make_directory(dir / "fails", 0700);
  stdfs::path good = testing::make_directory(dir / "good", 0700);
  std::vector<std::string> candidates = {open_to_all.string(), fails.string(), good.string()};
  int calls = 0;
  auto made = make_private_directory(candidates, kGuardDirectoryPrefix, true, [&](int dir_fd) -> std::error_code {
    // The first that qualifies cannot be filled: its directory goes, and the next is taken.
    if (++calls == 1) return std::make_error_code(std::errc::no_space_on_device);
    testing::write_text(stdfs::path("/proc/self/fd") / std::to_string(dir_fd) / "module.so", "bytes", 0500);
    return {};
  });
  ASSERT_TRUE(made);
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(names_in(open_to_all).empty());
  EXPECT_TRUE(names_in(fails).empty());
  ASSERT_EQ(names_in(good).size(), 1u);
  stdfs::path path(*made);
  EXPECT_EQ(path.parent_path(), good);
  EXPECT_EQ(path.filename().string().rfind("orvane-webview-" + *process_marker(::getpid()) + "-", 0), 0u) << *made;
  EXPECT_EQ(testing::read_text(path / "module.so"), "bytes");
  struct stat status {};
  ASSERT_EQ(::lstat(made->c_str(), &status), 0);
  EXPECT_TRUE(S_ISDIR(status.st_mode));
  EXPECT_EQ(status.st_mode & 07777, 0700u);

  // No candidate qualifies: nothing is made anywhere.
  stdfs::path sticky = testing::make_directory(dir / "sticky", 01777);
  EXPECT_FALSE(make_private_directory({open_to_all.string(), sticky.string()}, kTrayDirectoryPrefix, false,
                                      [](int) { return std::error_code(); }));
  EXPECT_TRUE(names_in(open_to_all).empty());
  EXPECT_TRUE(names_in(sticky).empty());
}

TEST(WebviewPrivateDirectory, AStartRemovesOnlyTheLeftoversOfEndedProcessesOfThisUser) {
  const std::string ended = marker_of_ended_process();
  const std::string running = *process_marker(::getpid());
  const std::string reused = std::to_string(::getpid()) + "-1";  // this process id, another start
  struct Case {
    std::string name;
    enum Kind { directory, file, link, foreign_directory } kind;
    bool removed;
  };
  const std::vector<Case> cases = {
      {"orvane-webview-" + ended + "-Ab12Cd", Case::directory, true},
      {"orvane-tray-" + ended + "-Ab12Cd", Case::directory, true},
      {"orvane-webview-" + reused + "-Ab12Cd", Case::directory, true},
      {"orvane-webview-" + running + "-Ab12Cd", Case::directory, false},
      {"orvane-tray-" + running + "-Ab12Cd", Case::directory, false},
      {"orvane-webview-Ab12Cd", Case::directory, false},  // no marker
      {"orvane-other-" + ended + "-Ab12Cd", Case::directory, false},
      {"orvane-webview-" + ended + "-", Case::directory, false},
      {"orvane-webview-" + ended + "-Xy34Zw", Case::file, false},
      {"orvane-tray-" + ended + "-Xy34Zw", Case::link, false},
      {"orvane-webview-" + ended + "-Qq00Qq", Case::foreign_directory, false},
  };
  TempDir dir;
  stdfs::path base = testing::make_directory(dir / "base", 0700);
  stdfs::path target = testing::make_directory(dir / "target", 0700);
  testing::write_text(target / "kept", "", 0600);
  stdfs::path unsafe = testing::make_directory(dir / "unsafe", 0777);
  testing::make_directory(unsafe / ("orvane-webview-" + ended + "-Ab12Cd"), 0700);
  for (const auto& row : cases) {
    stdfs::path path = base / row.name;
    switch (row.kind) {
      case Case::directory:
        testing::make_directory(path / "inner", 0500);
        testing::write_text(path / "navigation-guard.so", "", 0500);
        break;
      case Case::file: testing::write_text(path, "", 0600); break;
      case Case::link: stdfs::create_directory_symlink(target, path); break;
      case Case::foreign_directory:
        testing::make_directory(path, 0700);
        if (::geteuid() != 0 || ::chown(path.c_str(), kNobody, kNobody) != 0) stdfs::remove(path);
        break;
    }
  }
  remove_leftover_directories({base.string(), unsafe.string()});
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    std::error_code ignored;
    bool there = stdfs::symlink_status(base / row.name, ignored).type() != stdfs::file_type::not_found;
    if (row.kind == Case::foreign_directory && ::geteuid() != 0) continue;
    EXPECT_EQ(there, !row.removed);
  }
  EXPECT_TRUE(stdfs::exists(target / "kept"));
  // A base that others can write is not even looked into.
  EXPECT_EQ(names_in(unsafe).size(), 1u);
}

}  // namespace
}  // namespace orvane::webview
