#pragma once
// Keeping the agent window signed in with the companion tool's account, and the shared sign-in.

#include <functional>
#include <optional>
#include <string>

#include "agent/state.hpp"
#include "desktop/session.hpp"
#include "desktop/state.hpp"
#include "webview/app.hpp"

namespace orvane::desktop {

// Starts a session sync unless one runs; true when a new sync was started.
bool sync_agent_session(const webview::AppHandle& app);

// What one session sync needs of the shell: the agent window, the companion tool and the user's
// notices. The shell's own host works on the real window from the sync thread; tests script one.
class SyncHost {
 public:
  virtual ~SyncHost() = default;
  virtual bool has_agent_window() = 0;
  // The agent window's current URL; none without a window or when it cannot be read.
  virtual std::optional<std::string> agent_window_url() = 0;
  // The agent window's cookie store (its operations fail once the window is gone).
  virtual session::CookieStore& agent_cookies() = 0;
  // Shows the agent window, then gives it the focus; fails with "agent-window-failed".
  virtual Status show_agent_window() = 0;
  virtual bool navigate_agent_window(const std::string& url) = 0;
  virtual void destroy_agent_window() = 0;
  // Posts the shared-sign-in task to the UI thread; false when it cannot be posted.
  virtual bool post_shared_sign_in() = 0;
  virtual Result<session::DesktopSession> fetch_session(const std::optional<std::string>& current_user_id) = 0;
  virtual std::optional<std::string> credential_version() = 0;
  // A failed fetch is reported, never shown.
  virtual void report_fetch_failure(const BootstrapError& error) = 0;
  virtual void report_view_error(const BootstrapError& error) = 0;
};

// One session sync over `host`: the body of the sync thread, without its running flag.
void run_session_sync(SyncHost& host, DesktopState& state, agent::LocalMachineState& machine);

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

// apply_session on the UI thread, where the store's read cannot be waited for: the replacement
// runs when the store answers, then `done` with the outcome (also on the UI thread). Validation
// failures are answered at once.
void apply_session_then(const webview::Window& window, const session::DesktopSession& session,
                        const std::string& agent_url, std::function<void(Status)> done);

}  // namespace orvane::desktop
