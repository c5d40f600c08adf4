/*
 * Puts an icon in the system tray when the desktop can show one, and routes its menu choices.
 * set_up_tray first runs tray_probe, which asks the session bus through gdbus whether a status
 * notifier watcher is present, and calls create_tray on a yes. The menu's item ids come back
 * through on_tray_menu, which opens a view, starts an update check or quits.
 */
#include "desktop/tray.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "base/panic.hpp"
#include "base/text.hpp"
#include "core/build_config.hpp"
#include "desktop/launch.hpp"
#include "desktop/updates.hpp"
#include "desktop/windows.hpp"

namespace orvane::desktop {

namespace {

// The first executable regular file named `program` in a PATH directory (empty entries skipped).
std::optional<std::string> find_on_path(const std::string& program) {
  // An unset PATH falls back to two standard directories, while one that is set but empty gives no
  // candidates. For "/a::/b" the loop tries /a, skips the empty entry and then tries /b.
  const char* path = std::getenv("PATH");
  std::string_view entries = path != nullptr ? path : "/bin:/usr/bin";
  while (!entries.empty()) {
    std::size_t colon = entries.find(':');
    std::string_view directory = entries.substr(0, colon);
    entries = colon == std::string_view::npos ? std::string_view() : entries.substr(colon + 1);
    if (directory.empty()) continue;
    std::string candidate = std::string(directory) + "/" + program;
    struct stat info {};
    // The regular-file test is needed because a directory can pass the execute check too.
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

}  // namespace

// The ids must match the strings compared in on_tray_menu; "version" and the empty id match no
// branch there and do nothing.
std::vector<webview::TrayMenuItem> tray_menu() {
  return {
      {"open-agent", "Open Tovin", true, false},
      {"settings", "Settings & Setup\u2026", true, false},
      {"check-updates", "Check for updates\u2026", true, false},
      {"", "", true, true},
      {"version", "Orvane Desktop App " + std::string(build::kVersion), false, false},
      {"quit", "Quit Orvane", true, false},
  };
}

// gdbus prints the reply as a tuple followed by a newline, hence the trimming; "(false,)" or a
// failed exit means no watcher.
bool watcher_reported(const process::ExitStatus& status, std::string_view output) {
  // Invalid UTF-8 would be replaced by U+FFFD, which never equals the expected answer.
  return status.success() && text::is_valid_utf8(output) && text::trim_unicode_whitespace(output) == "(true,)";
}

bool tray_probe() {
  if (!webview::tray_library_available()) return false;
  auto gdbus = find_on_path("gdbus");
  if (!gdbus) return false;
  process::SpawnOptions command;
  command.program = *gdbus;
  command.arguments = {"call",
                       "--session",
                       "--timeout",
                       "2",
                       "--dest",
                       "org.freedesktop.DBus",
                       "--object-path",
                       "/org/freedesktop/DBus",
                       "--method",
                       "org.freedesktop.DBus.NameHasOwner",
                       "org.kde.StatusNotifierWatcher"};
  command.stdin_mode = process::Stdio::Null;
  command.stdout_mode = process::Stdio::Pipe;
  command.stderr_mode = process::Stdio::Null;
  process::Child child;
  if (process::Child::spawn(command, child)) return false;
  fs::UniqueFd output = std::move(child.stdout_pipe());
  std::string bytes;
  char buffer[4096];
  // Output is drained to its end before the wait, so the child cannot block on a full pipe while
  // this side waits for it to exit.
  while (output) {
    ssize_t got = ::read(output.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  output.reset();
  // Reached after a read error or a missing pipe too, so a child that was started is waited for.
  auto status = child.wait();
  if (!status) return false;
  return watcher_reported(*status, bytes);
}

webview::Done create_tray(const webview::AppHandle& app) {
  webview::TrayOptions options;
  options.id = std::string(kTrayId);
  options.tooltip = std::string(kTrayTooltip);
  options.menu = tray_menu();
  options.on_menu = [app](const std::string& item_id) { on_tray_menu(app, item_id); };
  return app.create_tray(std::move(options));
}

void on_tray_menu(const webview::AppHandle& app, const std::string& item_id) {
  if (item_id == "quit") {
    (void)app.exit(0);
  } else if (item_id == "settings") {
    show_view_or_report(app, LaunchView::Settings);
  } else if (item_id == "open-agent") {
    show_view_or_report(app, LaunchView::Agent);
  } else if (item_id == "check-updates") {
    try {
      // The check runs on its own thread so the menu callback can return at once; the thread holds
      // its own copy of the handle.
      std::thread([app] { run_guarded([&] { check_desktop_update(app, true); }); }).detach();
    } catch (const std::system_error&) {
      panic("the update check thread could not be started");
    }
  }
}

bool set_up_tray(const webview::AppHandle& app) {
  // Without a watcher an icon could be created and still not be seen, so a failed probe ends the
  // setup before create_tray.
  if (!tray_probe()) return false;
  return create_tray(app).ok();
}

}  // namespace orvane::desktop
