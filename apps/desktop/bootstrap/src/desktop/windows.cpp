#include "desktop/windows.hpp"

#include "agent/config.hpp"
#include "desktop/navigation.hpp"
#include "desktop/session.hpp"
#include "desktop/session_sync.hpp"
#include "desktop/sidecar.hpp"
#include "desktop/state.hpp"
#include "reporting/report.hpp"

namespace orvane::desktop {

// The page calls these functions by name and they forward to named commands, so a rename has to be
// made on both sides.
const std::string_view kAgentBridge =
    "window.__ORVANE_DESKTOP__ = {"
    " execute: (request) => window.__ORVANE_WEBVIEW__.invoke('desktop_local_tool', { request }),"
    " signOut: (userId) => window.__ORVANE_WEBVIEW__.invoke('desktop_sign_out', { userId }) };";

const std::string_view kOnboardingBridge =
    "window.__ORVANE_ONBOARDING__ = { openChat: () => window.__ORVANE_WEBVIEW__.invoke('desktop_open_chat', {}) };";

// The optional chaining makes this a no-op on a page without the toggle, and once drops the
// listener after its first run.
const std::string_view kSettingsOpener =
    "window.addEventListener('DOMContentLoaded', () => document.getElementById('settings-toggle')?.click(), "
    "{once:true})";

// Clicking the toggle while the sheet is open could close it, hence the test. A page without the
// sheet is left alone.
const std::string_view kSettingsSheetScript =
    "if(document.getElementById('settings-sheet')?.hidden) document.getElementById('settings-toggle')?.click()";

namespace {

// The agent and onboarding windows open at the same size, centred.
webview::WindowOptions window_options(std::string_view label, std::string title, std::string url) {
  webview::WindowOptions options;
  options.label = std::string(label);
  options.title = std::move(title);
  options.url = std::move(url);
  options.width = 1040;
  options.height = 760;
  options.min_width = 720;
  options.min_height = 560;
  options.centered = true;
  return options;
}

// Kills and reaps the sidecar held in the state (errors of both are ignored).
void stop_sidecar(DesktopState& state) {
  auto slot = state.onboarding_sidecar.lock();
  if (slot->has_value()) (*slot)->kill_and_reap();
  slot->reset();
}

Status show_setup(const webview::AppHandle& app, LaunchView view) {
  ORVANE_TRY(close_stopped_setup(app));

  if (auto existing = app.window(kOnboardingWindow)) {
    if (view == LaunchView::Settings) {
      if (auto done = existing->eval(std::string(kSettingsSheetScript)); !done) {
        return BootstrapError::with_source(codes::onboarding_window_failed, done.error());
      }
    }
    if (auto done = existing->show(); !done)
      return BootstrapError::with_source(codes::onboarding_window_failed, done.error());
    if (auto done = existing->focus(); !done)
      return BootstrapError::with_source(codes::onboarding_window_failed, done.error());
    return {};
  }

  auto& state = app.state<DesktopState>();
  ORVANE_ASSIGN_OR_RETURN(auto sidecar, start_onboarding_sidecar(state.install_receipt));
  {
    auto slot = state.onboarding_sidecar.lock();
    *slot = std::move(sidecar.child);
  }

  int port = sidecar.bootstrap_url.port().value_or(0);
  if (auto added = app.add_capability(onboarding_capability(sidecar.origin, port)); !added) {
    stop_sidecar(state);
    return BootstrapError::with_source(codes::onboarding_window_failed, added.error());
  }

  webview::WindowOptions options =
      window_options(kOnboardingWindow, "Set up Orvane", sidecar.bootstrap_url.to_string());
  options.visible = true;
  options.decorations = true;
  options.theme = webview::Theme::Light;
  options.init_scripts = {std::string(kOnboardingBridge),
                          view == LaunchView::Settings ? std::string(kSettingsOpener) : std::string()};
  options.on_navigation = onboarding_navigation_handler(sidecar.origin);
  options.on_refused_navigation = onboarding_refused_navigation_handler(app, sidecar.origin);
  options.on_new_window = onboarding_new_window_handler(app);
  if (auto built = app.create_window(std::move(options)); !built) {
    stop_sidecar(state);
    return BootstrapError::with_source(codes::onboarding_window_failed, built.error());
  }
  return {};
}

}  // namespace

webview::Capability onboarding_capability(const std::string& sidecar_origin, int port) {
  webview::Capability capability;
  // Port 43117 gives "onboarding-chat-43117", so sidecars on different ports get different
  // identifiers.
  capability.identifier = "onboarding-chat-" + std::to_string(port);
  capability.windows = {std::string(kOnboardingWindow)};
  // Local pages are excluded; the grant covers the sidecar's origin in the onboarding window, and
  // the one permission is for the command that openChat invokes.
  capability.local = false;
  capability.remote_urls = {sidecar_origin + "/"};
  capability.permissions = {"allow-desktop-open-chat"};
  return capability;
}

Status show_agent(const webview::AppHandle& app) {
  auto& state = app.state<DesktopState>();
  ORVANE_ASSIGN_OR_RETURN(auto agent_url, agent::get_agent_url(state.install_receipt.channel));
  std::string agent_origin = agent_url.origin();

  auto existing = app.window(kAgentWindow);
  if (!existing) {
    state.agent_reveal_pending = true;
    webview::WindowOptions options = window_options(kAgentWindow, "Tovin", webview::app_local_url("/index.html"));
    options.visible = false;
    options.init_scripts = {std::string(kAgentBridge)};
    options.on_navigation = agent_navigation_handler(agent_origin);
    options.on_refused_navigation = agent_refused_navigation_handler(app, agent_origin);
    options.on_new_window = agent_new_window_handler(app);
    if (auto built = app.create_window(std::move(options)); !built) {
      return BootstrapError::with_source(codes::agent_window_failed, built.error());
    }
    (void)sync_agent_session(app);
    return {};
  }

  AgentSessionState session;
  {
    auto guard = state.agent_session.lock();
    session = *guard;
  }
  auto current = existing->url();
  auto page = current ? agent::Url::parse(*current) : std::nullopt;
  if (page && agent::is_agent_url(*page, agent_origin) && session::credential_version() == session.credential_version &&
      session.user_id) {
    if (auto done = existing->show(); !done)
      return BootstrapError::with_source(codes::agent_window_failed, done.error());
    if (auto done = existing->focus(); !done)
      return BootstrapError::with_source(codes::agent_window_failed, done.error());
    return {};
  }
  state.agent_reveal_pending = true;
  (void)existing->hide();
  (void)sync_agent_session(app);
  return {};
}

Status show_view(const webview::AppHandle& app, LaunchView view) {
  switch (view) {
    // Opens nothing and counts as success.
    case LaunchView::Default: return {};
    case LaunchView::Agent: return show_agent(app);
    case LaunchView::Onboarding:
    case LaunchView::Settings: return show_setup(app, view);
  }
  // Reached for a value outside the enumerators, which is possible because the view can arrive as
  // a plain int.
  return {};
}

void report_view_error(const webview::AppHandle& app, const BootstrapError& error) {
  // The stage is the same for each view, so the error code has to tell the failures apart.
  reporting::submit(reporting::failure_stage({"launch-onboarding"}), error.code(), error.diagnostic());
  (void)app.show_message(webview::MessageDialog{"Orvane", "Orvane could not open this window. Please try again.",
                                                webview::DialogKind::Info, webview::DialogButtons::Ok});
}

void show_view_or_report(const webview::AppHandle& app, LaunchView view) {
  Status shown = show_view(app, view);
  if (!shown) report_view_error(app, shown.error());
}

}  // namespace orvane::desktop
