#pragma once
// The navigation policy of the shell's windows: each follows links only within its own origin; the
// agent window also its placeholder page, and a navigation to one of the hosted application's
// sign-in pages there becomes the shared sign-in. Other external URLs go to the system URL opener;
// no page ever opens a new window.

#include <memory>
#include <string>
#include <string_view>

#include "agent/url.hpp"
#include "webview/app.hpp"

namespace orvane::desktop {

// The system URL opener: hands a URL's text to the desktop's default handler without waiting.
// Managed state of the application, so that tests can put one of their own in its place.
class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  // false when the handler could not be started.
  virtual bool open(const std::string& url) = 0;
};

// The desktop's own opener (GIO's default-handler launch).
std::shared_ptr<UrlOpener> system_url_opener();

// The host of the web host's preview toolbar, whose feedback pages are never handed to the opener.
inline constexpr std::string_view kPreviewToolbarHost = "preview-toolbar.orvane.app";
inline constexpr std::string_view kPreviewFeedbackPath = "/_next-live/feedback";

// Whether a URL may be handed to the system URL opener.
bool should_open_external_url(const agent::Url& url);

// true lets a navigation within `allowed_origin` go on; anything else is cancelled, after handing
// it to the opener when should_open_external_url allows it.
bool handle_navigation(const agent::Url& url, std::string_view allowed_origin, UrlOpener& opener);

// The hosted application's sign-in paths: /login, /login/email, /login/phone, each also under a
// locale prefix of the built-in configuration.
bool is_sign_in_path(std::string_view path);

// The four URLs of the agent window's placeholder page (root and /index.html of the app-local
// origin, in its custom-scheme and its http form).
bool is_placeholder_url(std::string_view url);

// What the agent window does with a navigation. `sign_in` is run for a sign-in page of the agent
// origin (the navigation is then cancelled).
bool decide_agent_navigation(const std::string& url, std::string_view agent_origin, UrlOpener& opener,
                             const std::function<void()>& sign_in);
// A new-window request of the agent window: only http and https go to the opener.
void decide_agent_new_window(const std::string& url, UrlOpener& opener);
// A new-window request of the onboarding window: every external scheme goes to the opener.
void decide_onboarding_new_window(const std::string& url, UrlOpener& opener);

// The handlers the windows install. A navigation handler only answers whether its window's top
// frame may go on (it may be asked about a frame's navigation as well); the refusal handler is told
// of a top-frame navigation that was refused and hands it to the opener or starts the shared
// sign-in as decide_agent_navigation says. The opener is the application's managed UrlOpener.
webview::NavigationHandler agent_navigation_handler(std::string agent_origin);
webview::RefusedNavigationHandler agent_refused_navigation_handler(const webview::AppHandle& app,
                                                                   std::string agent_origin);
webview::NewWindowHandler agent_new_window_handler(const webview::AppHandle& app);
webview::NavigationHandler onboarding_navigation_handler(std::string sidecar_origin);
webview::RefusedNavigationHandler onboarding_refused_navigation_handler(const webview::AppHandle& app,
                                                                        std::string sidecar_origin);
webview::NewWindowHandler onboarding_new_window_handler(const webview::AppHandle& app);

}  // namespace orvane::desktop
