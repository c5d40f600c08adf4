#pragma once
// The end-to-end harness: the suite runs under Xvfb with a private session bus (the CTest command
// wraps it), starts a small window manager once, and gives each test a temporary home with a valid
// receipt naming the stand-in companion tool, a site for the tool's onboarding pages, and ways to
// run the shell and act on its windows as a user would (wmctrl, xdotool).

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/process.hpp"
#include "support/test_support.hpp"

namespace orvane::e2e {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// Where the suite leaves what a person should look at (screenshots).
stdfs::path artifacts_dir();

// The titles of the windows the window manager shows (hidden windows are not listed).
std::vector<std::string> window_titles();
std::size_t windows_titled(const std::string& title);
// Asks the window manager to close the window with exactly this title, as the close button does.
bool close_window(const std::string& title);

using testing::wait_until;
// A process that exists and is not a zombie.
bool process_alive(pid_t pid);
// The names of the shell's private directories (the guard's and the tray icon's) in `directory`.
std::set<std::string> private_directories_in(const stdfs::path& directory);

// A temporary home for one run of the shell.
class ShellHome {
 public:
  ShellHome();
  const stdfs::path& home() const { return dir_.path(); }
  stdfs::path path(const std::string& relative) const { return dir_ / relative; }
  stdfs::path log() const { return dir_ / "standin.log"; }
  stdfs::path pid_file() const { return dir_ / "standin.pid"; }
  // The onboarding page the stand-in tool serves at "/".
  void write_site(const std::string& index_html) const;
  std::string log_text() const;
  std::size_t log_count(const std::string& needle) const;
  // The stand-in sidecar's process id, once it wrote it.
  std::optional<pid_t> sidecar_pid() const;
  // Failure reports are sent (to the build's report origin) instead of being switched off.
  bool reporting = false;
  // The environment of a run: HOME, reporting off, the stand-in's script, plus `extra`.
  std::vector<std::pair<std::string, std::string>> environment(
      const std::map<std::string, std::string>& extra = {}) const;

 private:
  testing::TempDir dir_;
};

// A running program (the shell or the driver) with its output collected in files.
class Running {
 public:
  Running(const stdfs::path& program, const std::vector<std::string>& arguments, const ShellHome& home,
          const std::map<std::string, std::string>& extra = {}, const std::vector<std::string>& unset = {});
  ~Running();
  pid_t pid() const { return child_.pid(); }
  // The exit status (128 + signal for a signal), or none when it still runs after `timeout`.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  void kill();
  std::string out() const;
  std::string err() const;

 private:
  process::Child child_;
  stdfs::path out_path_;
  stdfs::path err_path_;
};

// The page of the stand-in onboarding site for the checks of a test: `plan` is JavaScript run in
// the top-level page (with report(text) and outcome(promise) at hand); `frame_plan` runs in a
// subframe when the page adds one.
std::string onboarding_page(const std::string& plan, const std::string& frame_plan = "");

}  // namespace orvane::e2e
