#pragma once
// The setup hook, the run-event handler and the installer-ready marker.

#include <filesystem>
#include <string>

#include "base/error.hpp"
#include "desktop/launch.hpp"
#include "desktop/state.hpp"
#include "webview/app.hpp"

namespace orvane::desktop {

// The capability that grants the agent pages their commands.
webview::Capability hosted_agent_capability(const std::string& agent_origin);

// Grants the agent pages, sets up the tray when there can be one, and opens the first window.
webview::SetupHook make_setup_hook(std::string agent_origin, LaunchView view);

// The effective view: Default becomes Agent when there is no tray.
LaunchView effective_view(LaunchView view, bool tray_available);

webview::RunHandler make_run_handler(LaunchErrorSlot launch_error);

// Creates `path` exclusively (mode 0666 before the umask) holding the process id and a newline;
// "installer-launch-ready-failed" with the system error as cause.
Status write_installer_ready_marker(const std::filesystem::path& path);

}  // namespace orvane::desktop
