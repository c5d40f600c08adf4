/*
 * Lets the running shell answer a second start of the program. on_later_launch turns the other
 * process's arguments into a view and posts run_later_launch to the UI thread, which exits, or
 * shows the view and then may write the ready marker. The marker's path comes from that other
 * process, so its name and directory are checked before anything is created.
 */
#include "desktop/later_launch.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "base/fs.hpp"
#include "base/text.hpp"
#include "core/receipt.hpp"
#include "desktop/events.hpp"
#include "desktop/monitor.hpp"
#include "desktop/windows.hpp"
#include "reporting/report.hpp"

namespace orvane::desktop {

namespace {

constexpr std::string_view kMarkerName = "ready";
constexpr std::string_view kMarkerDirectoryPrefix = "orvane-agent-ready.";

}  // namespace

bool is_acceptable_marker_path(const std::filesystem::path& path) {
  std::string name = path.filename().string();
  if (!text::is_valid_utf8(name) || name != kMarkerName) return false;
  std::filesystem::path directory = path.parent_path();
  // A bare "ready" has no directory part to examine and is refused.
  if (directory.empty()) return false;
  std::string directory_name = directory.filename().string();
  if (!text::is_valid_utf8(directory_name) || !directory_name.starts_with(kMarkerDirectoryPrefix)) return false;
  // Examined as it stands: a symbolic link of that name is not its target.
  auto info = fs::lstat_path(directory);
  if (!info) return false;
  if (!S_ISDIR(info->st_mode)) return false;
  if (info->st_uid != ::geteuid()) return false;
  // Any group or other bit refuses the directory: 0700 & 077 is 0, while 0750 & 077 leaves 050.
  return (info->st_mode & 077) == 0;
}

void run_later_launch(const webview::AppHandle& app, const std::vector<std::string>& launch_arguments,
                      LaunchView view) {
  auto& state = app.state<DesktopState>();
  // Tested before any window is shown, so a shell whose installation was replaced ends instead of
  // opening another view.
  if (has_installed_version_changed(state)) {
    (void)app.exit(0);
    return;
  }
  Status shown = show_view(app, effective_view(view, state.tray_available));
  if (!shown) {
    report_view_error(app, shown.error());
    return;
  }
  // The marker is reached only after the view was shown, so its presence also tells that showing
  // it succeeded.
  if (launch_arguments.size() != 3 || launch_arguments[1] != "--installer-ready-path") return;
  const std::filesystem::path marker = launch_arguments[2];
  if (!is_acceptable_marker_path(marker)) return;
  Status written = write_installer_ready_marker(marker);
  if (!written) {
    const BootstrapError& error = written.error();
    reporting::submit(reporting::failure_stage(launch_arguments), error.code(), error.diagnostic());
  }
}

void on_later_launch(const webview::AppHandle& app, std::vector<std::string> arguments, std::string) {
  if (arguments.empty()) return;
  // Drops the program path; the empty check above is what makes begin() + 1 valid.
  std::vector<std::string> launch_arguments(arguments.begin() + 1, arguments.end());
  auto view = get_launch_view(launch_arguments);
  if (!view) return;
  (void)app.post_to_ui([app, launch_arguments = std::move(launch_arguments), view = *view] {
    // The task runs after this function has returned, so it owns its copies of the handle and the
    // arguments.
    run_later_launch(app, launch_arguments, view);
  });
}

}  // namespace orvane::desktop
