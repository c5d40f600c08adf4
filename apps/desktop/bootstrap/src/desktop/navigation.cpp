/*
 * Decides whether a window may follow a URL, whether the system opener gets it, or whether it is
 * dropped. The decide_ functions hold the policy, and a window's two navigation handlers run the
 * same decision twice: first with an opener that does nothing, just for the answer, then, after a
 * refusal, with the managed opener for the effects. Both handlers of a window therefore need the
 * same origin.
 */
#include "desktop/navigation.hpp"

#include "agent/config.hpp"
#include "desktop/session_sync.hpp"

namespace orvane::desktop {

namespace {

// A URL whose scheme is not in this list is never handed to the opener.
constexpr std::string_view kExternalSchemes[] = {"http", "https", "claude", "codex", "cursor", "workbuddy"};
// Compared as whole paths, so "/login/" or "/login/other" is not a sign-in page.
constexpr std::string_view kSignInPaths[] = {"/login", "/login/email", "/login/phone"};

class SystemUrlOpener final : public UrlOpener {
 public:
  bool open(const std::string& url) override { return webview::open_with_default_handler(url); }
};

UrlOpener& opener_of(const webview::AppHandle& app) { return app.state<UrlOpener>(); }

}  // namespace

std::shared_ptr<UrlOpener> system_url_opener() { return std::make_shared<SystemUrlOpener>(); }

bool should_open_external_url(const agent::Url& url) {
  if (url.host() == kPreviewToolbarHost) {
    const std::string& path = url.path();
    // Matches the path itself or anything below it, at a segment boundary:
    // "/_next-live/feedback/x" is held back, while "/_next-live/feedbacks" goes on to the scheme
    // test.
    if (path == kPreviewFeedbackPath ||
        (path.starts_with(kPreviewFeedbackPath) && path.size() > kPreviewFeedbackPath.size() &&
         path[kPreviewFeedbackPath.size()] == '/')) {
      return false;
    }
  }
  for (std::string_view scheme : kExternalSchemes) {
    if (url.scheme() == scheme) return true;
  }
  return false;
}

bool handle_navigation(const agent::Url& url, std::string_view allowed_origin, UrlOpener& opener) {
  if (url.origin() == allowed_origin) return true;
  // The opener gets the parsed URL written out again here, whereas navigate_or_hand_over passes on
  // the page's own text.
  if (should_open_external_url(url)) (void)opener.open(url.to_string());
  return false;
}

bool is_sign_in_path(std::string_view path) {
  for (std::string_view candidate : kSignInPaths) {
    if (path == candidate) return true;
  }
  for (const std::string& locale : agent::DESKTOP_CONFIG->localized_paths) {
    for (std::string_view candidate : kSignInPaths) {
      // The length is compared first, which keeps path[0] and both substr calls in range. For the
      // locale "de" and "/login" it must be 2 + 1 + 6 = 9, the length of "/de/login".
      if (path.size() == locale.size() + 1 + candidate.size() && path[0] == '/' &&
          path.substr(1, locale.size()) == locale && path.substr(1 + locale.size()) == candidate) {
        return true;
      }
    }
  }
  return false;
}

bool is_placeholder_url(std::string_view url) {
  // Whole-string comparisons: the same page with a query or a fragment is not recognised.
  return url == webview::app_local_url("/") || url == webview::app_local_url("/index.html") ||
         url == webview::app_local_http_url("/") || url == webview::app_local_http_url("/index.html");
}

namespace {

// The opener gets the URL's text as the page gave it.
bool navigate_or_hand_over(const std::string& text, const agent::Url& url, std::string_view allowed_origin,
                           UrlOpener& opener) {
  if (url.origin() == allowed_origin) return true;
  if (should_open_external_url(url)) (void)opener.open(text);
  return false;
}

}  // namespace

bool decide_agent_navigation(const std::string& text, std::string_view agent_origin, UrlOpener& opener,
                             const std::function<void()>& sign_in) {
  // Tested on the raw text before parsing, so the placeholder page is let through whatever its
  // origin parses to.
  if (is_placeholder_url(text)) return true;
  auto url = agent::Url::parse(text);
  if (!url) return false;  // what cannot be classified is cancelled
  if (url->origin() == agent_origin) {
    // Must come before the general same-origin answer, which would let the sign-in page load in
    // the window.
    if (is_sign_in_path(url->path())) {
      sign_in();
      return false;
    }
    return true;
  }
  // The origin is known to differ here, so this call can only hand the URL over or drop it, and
  // returns false.
  return navigate_or_hand_over(text, *url, agent_origin, opener);
}

void decide_agent_new_window(const std::string& text, UrlOpener& opener) {
  auto url = agent::Url::parse(text);
  // Narrower than the onboarding window: application schemes such as "cursor" are dropped here
  // although should_open_external_url would accept them.
  if (!url || (url->scheme() != "https" && url->scheme() != "http")) return;
  if (should_open_external_url(*url)) (void)opener.open(text);
}

void decide_onboarding_new_window(const std::string& text, UrlOpener& opener) {
  auto url = agent::Url::parse(text);
  if (url && should_open_external_url(*url)) (void)opener.open(text);
}

namespace {

// Stands in for the opener while a navigation is only being decided on.
class NoOpener final : public UrlOpener {
 public:
  bool open(const std::string&) override { return true; }
};

}  // namespace

// May be asked about frames too, so it must have no effects: a sign-in page just yields false, and
// the refusal handler starts the sign-in.
webview::NavigationHandler agent_navigation_handler(std::string agent_origin) {
  return [agent_origin = std::move(agent_origin)](const std::string& url) {
    NoOpener none;
    return decide_agent_navigation(url, agent_origin, none, [] {});
  };
}

webview::RefusedNavigationHandler agent_refused_navigation_handler(const webview::AppHandle& app,
                                                                   std::string agent_origin) {
  // The window has already refused this URL, so the result is ignored and only the opener call or
  // the sign-in matters.
  return [app, agent_origin = std::move(agent_origin)](const std::string& url) {
    (void)decide_agent_navigation(url, agent_origin, opener_of(app), [&app] {
      // Not run inside the handler: the navigation is cancelled first.
      (void)app.post_to_ui([app] { show_shared_sign_in(app); });
    });
  };
}

webview::NewWindowHandler agent_new_window_handler(const webview::AppHandle& app) {
  return [app](const std::string& url) { decide_agent_new_window(url, opener_of(app)); };
}

webview::NavigationHandler onboarding_navigation_handler(std::string sidecar_origin) {
  return [sidecar_origin = std::move(sidecar_origin)](const std::string& text) {
    auto url = agent::Url::parse(text);
    NoOpener none;
    // Text that does not parse is refused, and there is no exception for a placeholder page as in
    // the agent window.
    return url && navigate_or_hand_over(text, *url, sidecar_origin, none);
  };
}

webview::RefusedNavigationHandler onboarding_refused_navigation_handler(const webview::AppHandle& app,
                                                                        std::string sidecar_origin) {
  return [app, sidecar_origin = std::move(sidecar_origin)](const std::string& text) {
    auto url = agent::Url::parse(text);
    if (url) (void)navigate_or_hand_over(text, *url, sidecar_origin, opener_of(app));
  };
}

webview::NewWindowHandler onboarding_new_window_handler(const webview::AppHandle& app) {
  return [app](const std::string& url) { decide_onboarding_new_window(url, opener_of(app)); };
}

}  // namespace orvane::desktop
