/*
 * Connects the shell's start, run events and exit to the managed state. The setup hook grants the
 * agent pages their commands, records in DesktopState whether there is a tray, then opens the
 * first view. The run handler reads that flag later to choose between hiding and ending, and on
 * exit stops the child processes the shell still has.
 */
#include "desktop/events.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "agent/config.hpp"
#include "agent/state.hpp"
#include "base/fs.hpp"
#include "desktop/tray.hpp"
#include "desktop/windows.hpp"

namespace orvane::desktop {

namespace {

// How long the exit waits for the runners of killed commands to reap them.
constexpr std::chrono::milliseconds kCommandReapBudget{2000};

}  // namespace

webview::Capability hosted_agent_capability(const std::string& agent_origin) {
  webview::Capability capability;
  capability.identifier = "hosted-agent-local-tools";
  capability.windows = {std::string(kAgentWindow)};
  capability.local = false;
  for (const auto& path : agent::get_agent_paths()) capability.remote_urls.push_back(agent_origin + path);
  // desktop_open_chat is in the manifest as well but is not granted here, so this capability does
  // not give it to the hosted pages.
  capability.permissions = {"allow-desktop-local-tool", "allow-desktop-sign-out"};
  return capability;
}

LaunchView effective_view(LaunchView view, bool tray_available) {
  // Only Default is replaced; a view that was asked for by name stays as it is, tray or not.
  if (view == LaunchView::Default && !tray_available) return LaunchView::Agent;
  return view;
}

webview::SetupHook make_setup_hook(std::string agent_origin, LaunchView view) {
  return [agent_origin = std::move(agent_origin), view](const webview::AppHandle& app) -> Status {
    // Comes before show_view, so the grant is in place when the first window opens.
    if (auto added = app.add_capability(hosted_agent_capability(agent_origin)); !added) {
      return BootstrapError::with_source(codes::agent_window_failed, added.error());
    }
    bool tray = set_up_tray(app);
    // Stored before the first window opens, because the close and exit events below depend on it.
    app.state<DesktopState>().tray_available = tray;
    return show_view(app, effective_view(view, tray));
  };
}

webview::RunHandler make_run_handler(LaunchErrorSlot launch_error) {
  return [launch_error](const webview::AppHandle& app, const webview::RunEvent& event) {
    auto& state = app.state<DesktopState>();
    switch (event.kind) {
      case webview::RunEvent::Kind::Exit: {
        {
          // The lock is held while the sidecar is killed and its slot emptied, and released before
          // the wait of up to two seconds below.
          auto slot = state.onboarding_sidecar.lock();
          if (slot->has_value()) (*slot)->kill_and_reap();
          slot->reset();
        }
        // Approved commands run in process groups of their own, which nothing else would stop.
        app.state<agent::LocalMachineState>().running_commands().stop_all(kCommandReapBudget);
        break;
      }
      case webview::RunEvent::Kind::ExitRequested:
        // With a tray, only a request that carries an exit code goes through; one without a code
        // is cancelled and the shell stays in the tray.
        if (!event.exit_code && state.tray_available) event.prevent();
        break;
      case webview::RunEvent::Kind::WindowCloseRequested:
        if (!state.tray_available) {
          (void)app.exit(0);
        } else {
          event.prevent();
          if (auto window = app.window(event.window_label)) (void)window->hide();
        }
        break;
      case webview::RunEvent::Kind::Ready: {
        const char* path = std::getenv("ORVANE_INSTALLER_READY_PATH");
        if (path == nullptr) break;
        Status written = write_installer_ready_marker(path);
        // The error goes into the shared slot before the exit is requested, so it is already there
        // when the event loop ends.
        if (!written) {
          *launch_error->lock() = std::move(written).error();
          (void)app.exit(1);
        }
        break;
      }
    }
  };
}

Status write_installer_ready_marker(const std::filesystem::path& path) {
  auto file = fs::create_exclusive(path, 0666);
  if (!file) return BootstrapError::with_source(codes::installer_launch_ready_failed, file.error());
  // write_all yields an error rather than a success flag, so a true result means failure. Process
  // 4321 writes the five bytes "4321" and a newline.
  if (auto error = fs::write_all(file->get(), std::to_string(::getpid()) + "\n")) {
    return BootstrapError::with_source(codes::installer_launch_ready_failed, error);
  }
  return {};
}

}  // namespace orvane::desktop
