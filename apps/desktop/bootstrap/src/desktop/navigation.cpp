#include "desktop/navigation.hpp"

namespace orvane::desktop {

// The navigation policy is not part of this build yet: an empty handler leaves every navigation to
// the layer's default (it goes on), and the layer never opens a new window whatever the handler.
webview::NavigationHandler agent_navigation_handler(const webview::AppHandle&, std::string) { return {}; }
webview::NewWindowHandler agent_new_window_handler() { return {}; }
webview::NavigationHandler onboarding_navigation_handler(std::string) { return {}; }
webview::NewWindowHandler onboarding_new_window_handler() { return {}; }

}  // namespace orvane::desktop
