/*
 * Brings the agent window's cookies, page and visibility in line with the session the companion
 * tool reports. sync_agent_session claims a running flag and starts a thread, where Sync copies
 * the stored session, fetches an answer through SyncHost and then reveals, updates or signs out
 * the window. The pass and the UI-thread sign-in meet in DesktopState: show_shared_sign_in forgets
 * the user and sets agent_reveal_pending, and a later pass that finds a signed-in user consumes
 * that flag to show the window again. Cookie reads wait for the UI thread, so a pass has to run on
 * another one.
 */
#include "desktop/session_sync.hpp"

#include <system_error>
#include <thread>

#include "agent/config.hpp"
#include "agent/state.hpp"
#include "base/panic.hpp"
#include "desktop/state.hpp"
#include "desktop/windows.hpp"
#include "reporting/report.hpp"

namespace orvane::desktop {

namespace {

// The default argument is evaluated where session_failed is called, so the error carries the
// caller's location.
BootstrapError session_failed(std::source_location location = std::source_location::current()) {
  return BootstrapError::new_(codes::agent_session_failed, location);
}

bool is_agent_page(const std::optional<std::string>& url, const std::string& agent_origin) {
  if (!url) return false;
  auto page = agent::Url::parse(*url);
  return page && agent::is_agent_url(*page, agent_origin);
}

// One pass of the session sync.
class Sync {
 public:
  Sync(SyncHost& host, DesktopState& state, agent::LocalMachineState& machine)
      : host_(host), state_(state), machine_(machine) {}

  // The URL and the snapshot must be in place before current_user_id reads them. Its result then
  // holds for the whole pass, because the fetch is made for that user and unchanged compares the
  // answer with it.
  void run() {
    auto url = agent::get_agent_url(state_.install_receipt.channel);
    if (!url) return fail(std::move(url).error());
    agent_url_ = url->to_string();
    agent_origin_ = url->origin();
    // Copied under the lock, which is released again before the slow fetch; later steps compare
    // with this copy even if the UI thread clears the user meanwhile.
    snapshot_ = *state_.agent_session.lock();
    current_user_id_ = current_user_id();

    auto fetched = host_.fetch_session(current_user_id_);
    session::DesktopSession answer;
    if (!fetched) {
      host_.report_fetch_failure(fetched.error());
      // A failed fetch leaves a known user alone while the tool's credential version is the one
      // last stored: with user u1 stored at version "a" and the tool still at "a", just a pending
      // reveal is served. With no user, or a tool now at "b", the pass goes on with the empty
      // session.
      if (snapshot_.user_id && host_.credential_version() == snapshot_.credential_version) return reveal();
      answer = session::DesktopSession::empty();
    } else {
      answer = std::move(fetched).value();
    }

    // An answer given before the tool's sign-in changed is dropped; the monitor syncs again.
    if (answer.authenticated && answer.credential_version != host_.credential_version()) return;
    // The order sets precedence: a demand for sign-in wins over an unchanged mark, and apply gets
    // the answers that carry neither.
    if (answer.authorization_required) return sign_in_required();
    if (answer.unchanged) return unchanged(answer);
    apply(answer);
  }

 private:
  // The snapshot's user, when the window still shows an agent page and holds a usable auth cookie.
  std::optional<std::string> current_user_id() {
    // Each check that fails gives none, so the fetch names no user and an unchanged answer would
    // then be treated as a failure.
    if (!snapshot_.user_id || !host_.has_agent_window()) return std::nullopt;
    if (!is_agent_page(host_.agent_window_url(), agent_origin_)) return std::nullopt;
    auto cookies = host_.agent_cookies().cookies_for(agent_url_);
    if (!cookies) return std::nullopt;
    for (const auto& cookie : *cookies) {
      if (session::is_auth_cookie(cookie.name) && !cookie.value.empty()) return snapshot_.user_id;
    }
    return std::nullopt;
  }

  // Shows and focuses the window; false (after FAIL) when either cannot be handed over.
  bool show_and_focus() {
    if (Status shown = host_.show_agent_window(); !shown) {
      fail(std::move(shown).error());
      return false;
    }
    return true;
  }

  void post_shared_sign_in() {
    if (!host_.post_shared_sign_in()) fail(session_failed());
  }

  void clear_user() { state_.agent_session.lock()->user_id.reset(); }

  void reveal() {
    // exchange takes and clears the request in one step, so one request shows the window at most
    // once.
    if (!state_.agent_reveal_pending.exchange(false)) return;
    if (current_user_id_) {
      if (host_.has_agent_window()) (void)show_and_focus();
      return;
    }
    // A reveal was asked for but there is no current user, so the sign-in is offered instead;
    // show_shared_sign_in sets the flag again for a later pass.
    post_shared_sign_in();
  }

  void sign_in_required() {
    clear_user();
    if (host_.has_agent_window()) {
      if (auto applied = session::apply_session(host_.agent_cookies(), session::DesktopSession::empty(), agent_url_);
          !applied) {
        return fail(std::move(applied).error());
      }
    }
    post_shared_sign_in();
  }

  void unchanged(const session::DesktopSession& answer) {
    // An unchanged answer makes sense just for the user the fetch named: an answer for u2 after
    // asking about u1, or after asking about no one, ends the pass as a failure.
    if (!answer.authenticated || !current_user_id_ || answer.user_id != current_user_id_) return fail(session_failed());
    *state_.agent_session.lock() = AgentSessionState{answer.user_id, answer.credential_version};
    if (state_.agent_reveal_pending.exchange(false) && host_.has_agent_window()) (void)show_and_focus();
  }

  void apply(const session::DesktopSession& answer) {
    // Without a window the account and the stored session keep their values, and a pending reveal
    // waits for a later pass.
    if (!host_.has_agent_window()) return;
    machine_.set_account(answer.authenticated ? answer.user_id : std::nullopt);
    if (auto applied = session::apply_session(host_.agent_cookies(), answer, agent_url_); !applied) {
      return fail(std::move(applied).error());
    }
    if (!answer.authenticated) {
      *state_.agent_session.lock() = AgentSessionState{std::nullopt, host_.credential_version()};
      return post_shared_sign_in();
    }
    // The same user stays on the open page, a different one starts afresh: with u1 in both
    // snapshot and answer, a window on an agent page is navigated to that page again; if the
    // answer names u2, it goes to agent_url_.
    std::string target = agent_url_;
    if (snapshot_.user_id == answer.user_id) {
      auto current = host_.agent_window_url();
      if (is_agent_page(current, agent_origin_)) target = *current;
    }
    *state_.agent_session.lock() = AgentSessionState{answer.user_id, answer.credential_version};
    // Navigating after the cookies are set lets the page load with the new session; a pending
    // reveal waits until the navigation is accepted.
    if (!host_.navigate_agent_window(target)) return fail(session_failed());
    if (state_.agent_reveal_pending.exchange(false)) (void)show_and_focus();
  }

  // Signs the window out locally, destroys it and tells the user. At most once per sync.
  void fail(BootstrapError error) {
    if (failed_) return;
    failed_ = true;
    machine_.set_account(std::nullopt);
    clear_user();
    if (host_.has_agent_window()) {
      // The URL is worked out again because fail can run before agent_url_ is set. The cookies go
      // first, since the store reaches them through the window; if clearing them fails, the window
      // is destroyed all the same.
      if (auto url = agent::get_agent_url(state_.install_receipt.channel)) {
        (void)session::apply_session(host_.agent_cookies(), session::DesktopSession::empty(), url->to_string());
      }
      host_.destroy_agent_window();
    }
    host_.report_view_error(error);
  }

  SyncHost& host_;
  DesktopState& state_;
  agent::LocalMachineState& machine_;
  std::string agent_url_;
  std::string agent_origin_;
  AgentSessionState snapshot_;
  std::optional<std::string> current_user_id_;
  bool failed_ = false;
};

// The cookie store of whichever window holds the agent label when it is used.
class AgentWindowCookies final : public session::CookieStore {
 public:
  explicit AgentWindowCookies(webview::AppHandle app) : app_(std::move(app)) {}
  Result<std::vector<session::Cookie>> cookies_for(const std::string& url) override {
    // The window is looked up at each call, so one that closes in mid-pass gives an error here and
    // not a call on an old handle.
    auto window = app_.window(kAgentWindow);
    if (!window) return session_failed();
    return WindowCookieStore(*window).cookies_for(url);
  }
  Status delete_cookie(const session::Cookie& cookie) override {
    auto window = app_.window(kAgentWindow);
    if (!window) return session_failed();
    return WindowCookieStore(*window).delete_cookie(cookie);
  }
  Status set_cookie(const session::Cookie& cookie) override {
    auto window = app_.window(kAgentWindow);
    if (!window) return session_failed();
    return WindowCookieStore(*window).set_cookie(cookie);
  }

 private:
  webview::AppHandle app_;
};

// The shell's host: the real agent window, the companion tool, failure reports and dialogs.
class AppSyncHost final : public SyncHost {
 public:
  // cookies_ copies the member app_, not the moved-from parameter, which relies on app_ being
  // declared first.
  explicit AppSyncHost(webview::AppHandle app) : app_(std::move(app)), cookies_(app_) {}

  bool has_agent_window() override { return app_.window(kAgentWindow).has_value(); }
  std::optional<std::string> agent_window_url() override {
    auto window = app_.window(kAgentWindow);
    if (!window) return std::nullopt;
    auto url = window->url();
    if (!url) return std::nullopt;
    return std::move(*url);
  }
  session::CookieStore& agent_cookies() override { return cookies_; }
  Status show_agent_window() override {
    auto window = app_.window(kAgentWindow);
    if (!window) return BootstrapError::new_(codes::agent_window_failed);
    if (auto shown = window->show(); !shown)
      return BootstrapError::with_source(codes::agent_window_failed, shown.error());
    if (auto focused = window->focus(); !focused) {
      return BootstrapError::with_source(codes::agent_window_failed, focused.error());
    }
    return Status::success();
  }
  bool navigate_agent_window(const std::string& url) override {
    auto window = app_.window(kAgentWindow);
    return window && window->navigate(url);
  }
  void destroy_agent_window() override {
    if (auto window = app_.window(kAgentWindow)) (void)window->destroy();
  }
  bool post_shared_sign_in() override {
    // The task may run after this host is gone, so it captures its own copy of the handle.
    return app_.post_to_ui([app = app_] { show_shared_sign_in(app); });
  }
  Result<session::DesktopSession> fetch_session(const std::optional<std::string>& current_user_id) override {
    return session::fetch_current_session(app_.state<DesktopState>().install_receipt, current_user_id);
  }
  std::optional<std::string> credential_version() override { return session::credential_version(); }
  void report_fetch_failure(const BootstrapError& error) override {
    reporting::submit(reporting::failure_stage({"launch-agent"}), error.code(), error.diagnostic());
  }
  void report_view_error(const BootstrapError& error) override { desktop::report_view_error(app_, error); }

 private:
  webview::AppHandle app_;
  AgentWindowCookies cookies_;
};

}  // namespace

Result<std::vector<session::Cookie>> WindowCookieStore::cookies_for(const std::string& url) {
  auto cookies = window_.cookies(url);
  if (!cookies) return BootstrapError::with_source(codes::agent_session_failed, cookies.error());
  return std::move(cookies).value();
}

Status WindowCookieStore::delete_cookie(const session::Cookie& cookie) {
  if (auto done = window_.delete_cookie(cookie); !done) {
    return BootstrapError::with_source(codes::agent_session_failed, done.error());
  }
  return {};
}

Status WindowCookieStore::set_cookie(const session::Cookie& cookie) {
  if (auto done = window_.set_cookie(cookie); !done) {
    return BootstrapError::with_source(codes::agent_session_failed, done.error());
  }
  return {};
}

void apply_session_then(const webview::Window& window, const session::DesktopSession& session,
                        const std::string& agent_url, std::function<void(Status)> done) {
  // The new cookies are worked out before any are read or deleted, so a session that fails
  // validation leaves the window's present cookies in place.
  auto kept = session::session_cookies(session, agent_url);
  if (!kept) return done(std::move(kept).error());
  auto replace = [window, kept = std::move(kept).value(),
                  done](webview::Expected<std::vector<webview::Cookie>> listed) {
    if (!listed) return done(BootstrapError::new_(codes::agent_session_failed));
    WindowCookieStore store(window);
    // The list is passed along because a read through this store would wait for the UI thread,
    // which is running this callback.
    done(session::replace_auth_cookies(store, *listed, kept));
  };
  if (!window.cookies_then(agent_url, replace)) done(BootstrapError::new_(codes::agent_session_failed));
}

void run_session_sync(SyncHost& host, DesktopState& state, agent::LocalMachineState& machine) {
  Sync(host, state, machine).run();
}

bool sync_agent_session(const webview::AppHandle& app) {
  auto& state = app.state<DesktopState>();
  // Of two simultaneous requests one sees false and starts the thread; the other returns at once
  // and is not queued.
  if (state.session_sync_running.exchange(true)) return false;
  try {
    std::thread([app] {
      (void)run_guarded([&] {
        // The host lives inside the guarded call, so it is destroyed before the flag lets another
        // pass begin.
        AppSyncHost host(app);
        run_session_sync(host, app.state<DesktopState>(), app.state<agent::LocalMachineState>());
      });
      app.state<DesktopState>().session_sync_running = false;
    }).detach();
  } catch (const std::system_error&) {
    // No thread, no sync: the next request tries again.
    state.session_sync_running = false;
    return false;
  }
  return true;
}

void show_shared_sign_in(const webview::AppHandle& app) {
  auto& state = app.state<DesktopState>();
  app.state<agent::LocalMachineState>().set_account(std::nullopt);
  state.agent_reveal_pending = true;
  // With the user forgotten, the next pass fetches without a current user and needs a full answer
  // to sign the window in again.
  state.agent_session.lock()->user_id.reset();
  auto window = app.window(kAgentWindow);
  auto open_onboarding = [app] {
    if (Status shown = show_view(app, LaunchView::Onboarding); !shown) report_view_error(app, shown.error());
  };
  if (!window) return open_onboarding();
  (void)window->hide();
  auto agent_url = agent::get_agent_url(state.install_receipt.channel);
  if (!agent_url) return open_onboarding();
  // The store answers its read later; the onboarding view opens once the cookies are gone.
  apply_session_then(*window, session::DesktopSession::empty(), agent_url->to_string(),
                     [app, open_onboarding](Status cleared) {
                       // When clearing fails, the error is reported and the onboarding view stays
                       // closed.
                       if (!cleared) return report_view_error(app, cleared.error());
                       open_onboarding();
                     });
}

}  // namespace orvane::desktop
