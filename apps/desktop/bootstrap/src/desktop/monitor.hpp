#pragma once
// The installation and credential monitor, the body of the monitor thread.

#include <chrono>

#include "desktop/state.hpp"
#include "webview/app.hpp"

namespace orvane::desktop {

inline constexpr std::chrono::milliseconds kMonitorPeriod{250};

// Every 250 ms: ends the application (code 0) once the receipt on disk names another installation,
// starts a session sync when the tool's credentials changed while an agent window exists, and
// watches the onboarding sidecar. Returns after it has asked the application to exit.
void monitor_onboarding(const webview::AppHandle& app);

// Whether the receipt file now names another installation (desktopVersion, cliVersion, channel or
// artifactSha256); a receipt that cannot be read counts as unchanged.
bool has_installed_version_changed(const DesktopState& state);

}  // namespace orvane::desktop
