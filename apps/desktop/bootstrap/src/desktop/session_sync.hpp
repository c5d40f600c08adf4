#pragma once
// Keeping the agent window signed in with the companion tool's account, and the shared sign-in.

#include <functional>
#include <optional>
#include <string>

#include "session.hpp"
#include "webview/app.hpp"

namespace orvane::desktop {

// Starts a session sync unless one runs; true when a new sync was started.
bool sync_agent_session(const webview::AppHandle& app);

// Signs the agent window out locally and opens the onboarding view; UI thread.
void show_shared_sign_in(const webview::AppHandle& app);

// The agent window's cookie store as the session module sees it. Reads wait for the UI thread
// (so they are made from other threads); deletions and settings are handed over in order.
class WindowCookieStore final : public session::CookieStore {
 public:
  explicit WindowCookieStore(webview::Window window) : window_(std::move(window)) {}
  Result<std::vector<session::Cookie>> cookies_for(const std::string& url) override;
  Status delete_cookie(const session::Cookie& cookie) override;
  Status set_cookie(const session::Cookie& cookie) override;

 private:
  webview::Window window_;
};

session::Cookie from_window_cookie(const webview::Cookie& cookie);
webview::Cookie to_window_cookie(const session::Cookie& cookie);

// apply_session on the UI thread, where the store's read cannot be waited for: the replacement
// runs when the store answers, then `done` with the outcome (also on the UI thread). Validation
// failures are answered at once.
void apply_session_then(const webview::Window& window, const session::DesktopSession& session,
                        const std::string& agent_url, std::function<void(Status)> done);

}  // namespace orvane::desktop
