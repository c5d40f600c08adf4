#pragma once
// The windows' navigation and new-window handlers.

#include <string>

#include "webview/app.hpp"

namespace orvane::desktop {

webview::NavigationHandler agent_navigation_handler(const webview::AppHandle& app, std::string agent_origin);
webview::NewWindowHandler agent_new_window_handler();
webview::NavigationHandler onboarding_navigation_handler(std::string sidecar_origin);
webview::NewWindowHandler onboarding_new_window_handler();

}  // namespace orvane::desktop
