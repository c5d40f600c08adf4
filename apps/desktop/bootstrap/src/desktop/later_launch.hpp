#pragma once
// Later launches: what the running shell does with another process's arguments.

#include <filesystem>
#include <string>
#include <vector>

#include "desktop/launch.hpp"
#include "desktop/state.hpp"
#include "webview/app.hpp"

namespace orvane::desktop {

// The single-instance callback: on the bus listener thread, never the UI thread. It only decides
// the view and posts the later-launch task.
void on_later_launch(const webview::AppHandle& app, std::vector<std::string> arguments, std::string working_directory);

// The later-launch task (UI thread), given the launch arguments (without the program path) and
// their view: ends the shell when the installation changed, else opens the effective view and, for
// "launch-onboarding" "--installer-ready-path" P, writes the installer-ready marker at P.
void run_later_launch(const webview::AppHandle& app, const std::vector<std::string>& launch_arguments, LaunchView view);

// Whether a later launch may write its installer-ready marker at `path`: a file named "ready" in
// a directory of this user named "orvane-agent-ready." and more, with no group or other access.
bool is_acceptable_marker_path(const std::filesystem::path& path);

}  // namespace orvane::desktop
