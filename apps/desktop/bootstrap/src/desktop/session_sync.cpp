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

BootstrapError session_failed(std::source_location location = std::source_location::current()) {
  return BootstrapError::new_("agent-session-failed", location);
}

bool is_agent_page(const webview::Window& window, const std::string& agent_origin) {
  auto current = window.url();
  if (!current) return false;
  auto page = agent::Url::parse(*current);
  return page && agent::is_agent_url(*page, agent_origin);
}

// One pass of the session sync, on its own thread.
class Sync {
 public:
  explicit Sync(webview::AppHandle app)
      : app_(std::move(app)), state_(app_.state<DesktopState>()), machine_(app_.state<agent::LocalMachineState>()) {}

  void run() {
    auto url = agent::get_agent_url(state_.install_receipt.channel);
    if (!url) return fail(std::move(url).error());
    agent_url_ = url->to_string();
    agent_origin_ = url->origin();
    snapshot_ = *state_.agent_session.lock();
    current_user_id_ = current_user_id();

    auto fetched = session::fetch_current_session(state_.install_receipt, current_user_id_);
    session::DesktopSession answer;
    if (!fetched) {
      const BootstrapError& error = fetched.error();
      reporting::submit(reporting::failure_stage({"launch-agent"}), error.code(), error.diagnostic());
      if (snapshot_.user_id && session::credential_version() == snapshot_.credential_version) return reveal();
      answer = session::DesktopSession::empty();
    } else {
      answer = std::move(fetched).value();
    }

    if (answer.authenticated && answer.credential_version != session::credential_version()) return;
    if (answer.authorization_required) return sign_in_required();
    if (answer.unchanged) return unchanged(answer);
    apply(answer);
  }

 private:
  std::optional<webview::Window> agent_window() const { return app_.window(kAgentWindow); }

  // The snapshot's user, when the window still shows an agent page and holds a usable auth cookie.
  std::optional<std::string> current_user_id() const {
    if (!snapshot_.user_id) return std::nullopt;
    auto window = agent_window();
    if (!window || !is_agent_page(*window, agent_origin_)) return std::nullopt;
    auto cookies = window->cookies(agent_url_);
    if (!cookies) return std::nullopt;
    for (const auto& cookie : *cookies) {
      if (session::is_auth_cookie(cookie.name) && !cookie.value.empty()) return snapshot_.user_id;
    }
    return std::nullopt;
  }

  bool post_shared_sign_in() {
    return app_.post_to_ui([app = app_] { show_shared_sign_in(app); });
  }

  // Shows and focuses the window; false (after FAIL) when either cannot be handed over.
  bool show_and_focus(const webview::Window& window) {
    if (auto shown = window.show(); !shown) {
      fail(BootstrapError::with_source("agent-window-failed", shown.error()));
      return false;
    }
    if (auto focused = window.focus(); !focused) {
      fail(BootstrapError::with_source("agent-window-failed", focused.error()));
      return false;
    }
    return true;
  }

  void clear_user() { state_.agent_session.lock()->user_id.reset(); }

  void reveal() {
    if (!state_.agent_reveal_pending.exchange(false)) return;
    if (current_user_id_) {
      if (auto window = agent_window()) (void)show_and_focus(*window);
      return;
    }
    if (!post_shared_sign_in()) fail(session_failed());
  }

  void sign_in_required() {
    clear_user();
    if (auto window = agent_window()) {
      WindowCookieStore store(*window);
      if (auto applied = session::apply_session(store, session::DesktopSession::empty(), agent_url_); !applied) {
        return fail(std::move(applied).error());
      }
    }
    if (!post_shared_sign_in()) fail(session_failed());
  }

  void unchanged(const session::DesktopSession& answer) {
    if (!answer.authenticated || !current_user_id_ || answer.user_id != current_user_id_) return fail(session_failed());
    *state_.agent_session.lock() = AgentSessionState{answer.user_id, answer.credential_version};
    if (state_.agent_reveal_pending.exchange(false)) {
      if (auto window = agent_window()) (void)show_and_focus(*window);
    }
  }

  void apply(const session::DesktopSession& answer) {
    auto window = agent_window();
    if (!window) return;
    machine_.set_account(answer.authenticated ? answer.user_id : std::nullopt);
    WindowCookieStore store(*window);
    if (auto applied = session::apply_session(store, answer, agent_url_); !applied) {
      return fail(std::move(applied).error());
    }
    if (!answer.authenticated) {
      *state_.agent_session.lock() = AgentSessionState{std::nullopt, session::credential_version()};
      if (!post_shared_sign_in()) fail(session_failed());
      return;
    }
    std::string target = agent_url_;
    if (snapshot_.user_id == answer.user_id) {
      if (auto current = window->url()) {
        auto page = agent::Url::parse(*current);
        if (page && agent::is_agent_url(*page, agent_origin_)) target = *current;
      }
    }
    *state_.agent_session.lock() = AgentSessionState{answer.user_id, answer.credential_version};
    if (auto navigated = window->navigate(target); !navigated) return fail(session_failed());
    if (state_.agent_reveal_pending.exchange(false)) (void)show_and_focus(*window);
  }

  // Signs the window out locally, destroys it and tells the user. At most once per sync.
  void fail(BootstrapError error) {
    if (failed_) return;
    failed_ = true;
    machine_.set_account(std::nullopt);
    clear_user();
    if (auto window = agent_window()) {
      if (auto url = agent::get_agent_url(state_.install_receipt.channel)) {
        WindowCookieStore store(*window);
        (void)session::apply_session(store, session::DesktopSession::empty(), url->to_string());
      }
      (void)window->destroy();
    }
    report_view_error(app_, error);
  }

  webview::AppHandle app_;
  DesktopState& state_;
  agent::LocalMachineState& machine_;
  std::string agent_url_;
  std::string agent_origin_;
  AgentSessionState snapshot_;
  std::optional<std::string> current_user_id_;
  bool failed_ = false;
};

}  // namespace

session::Cookie from_window_cookie(const webview::Cookie& cookie) {
  return session::Cookie{cookie.name,    cookie.value,  cookie.domain,    cookie.path,
                         cookie.expires, cookie.secure, cookie.http_only, cookie.same_site};
}

webview::Cookie to_window_cookie(const session::Cookie& cookie) {
  return webview::Cookie{cookie.name,   cookie.value,    cookie.domain,   cookie.path,
                         cookie.expires, cookie.secure, cookie.http_only, cookie.same_site};
}

Result<std::vector<session::Cookie>> WindowCookieStore::cookies_for(const std::string& url) {
  auto cookies = window_.cookies(url);
  if (!cookies) return BootstrapError::with_source("agent-session-failed", cookies.error());
  std::vector<session::Cookie> out;
  for (const auto& cookie : *cookies) out.push_back(from_window_cookie(cookie));
  return out;
}

Status WindowCookieStore::delete_cookie(const session::Cookie& cookie) {
  if (auto done = window_.delete_cookie(to_window_cookie(cookie)); !done) {
    return BootstrapError::with_source("agent-session-failed", done.error());
  }
  return {};
}

Status WindowCookieStore::set_cookie(const session::Cookie& cookie) {
  if (auto done = window_.set_cookie(to_window_cookie(cookie)); !done) {
    return BootstrapError::with_source("agent-session-failed", done.error());
  }
  return {};
}

void apply_session_then(const webview::Window& window, const session::DesktopSession& session,
                        const std::string& agent_url, std::function<void(Status)> done) {
  auto kept = session::session_cookies(session, agent_url);
  if (!kept) return done(std::move(kept).error());
  auto replace = [window, kept = std::move(kept).value(), done](webview::Expected<std::vector<webview::Cookie>> listed) {
    if (!listed) return done(BootstrapError::new_("agent-session-failed"));
    std::vector<session::Cookie> existing;
    for (const auto& cookie : *listed) existing.push_back(from_window_cookie(cookie));
    WindowCookieStore store(window);
    done(session::replace_auth_cookies(store, existing, kept));
  };
  if (!window.cookies_then(agent_url, replace)) done(BootstrapError::new_("agent-session-failed"));
}

bool sync_agent_session(const webview::AppHandle& app) {
  auto& state = app.state<DesktopState>();
  if (state.session_sync_running.exchange(true)) return false;
  try {
    std::thread([app] {
      (void)run_guarded([&] { Sync(app).run(); });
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
                       if (!cleared) return report_view_error(app, cleared.error());
                       open_onboarding();
                     });
}

}  // namespace orvane::desktop
