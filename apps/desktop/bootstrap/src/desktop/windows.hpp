#pragma once
// The agent and onboarding windows, their bridge objects, and the one entry that opens a view.

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "desktop/launch.hpp"
#include "webview/app.hpp"

namespace orvane::desktop {

inline constexpr std::string_view kAgentWindow = "agent";
inline constexpr std::string_view kOnboardingWindow = "onboarding";

// window.__ORVANE_DESKTOP__ in the agent window; window.__ORVANE_ONBOARDING__ in the onboarding window.
extern const std::string_view kAgentBridge;
extern const std::string_view kOnboardingBridge;
// Clicks the settings toggle once the document has loaded (a document-start script).
extern const std::string_view kSettingsOpener;
// Clicks the settings toggle only while the settings sheet is hidden (run in an existing window).
extern const std::string_view kSettingsSheetScript;

// Opens, re-shows and focuses the window of a view; UI thread. Reports nothing itself.
Status show_view(const webview::AppHandle& app, LaunchView view);
// The agent window: created hidden on the placeholder page with a session sync, or re-shown; UI thread.
Status show_agent(const webview::AppHandle& app);
// show_view, and report_view_error on failure.
void show_view_or_report(const webview::AppHandle& app, LaunchView view);
// A failure report with the onboarding stage and the "could not open this window" dialog.
void report_view_error(const webview::AppHandle& app, const BootstrapError& error);

// The run-time capability of the onboarding pages for a sidecar's origin and port.
webview::Capability onboarding_capability(const std::string& sidecar_origin, int port);

}  // namespace orvane::desktop
