#pragma once
// The pieces desktop::launch puts together, for launch itself and for the tests that run the shell
// inside a test program.

#include <memory>
#include <string>

#include "agent/platform.hpp"
#include "agent/state.hpp"
#include "base/error.hpp"
#include "desktop/launch.hpp"
#include "desktop/navigation.hpp"
#include "desktop/state.hpp"
#include "webview/app.hpp"

namespace orvane::desktop {

struct Shell {
  std::shared_ptr<agent::LocalMachineState> machine;
  std::shared_ptr<DesktopState> state;
  std::shared_ptr<agent::Application> tools;  // the local tools' view of the application
  std::shared_ptr<UrlOpener> opener;          // the system URL opener unless a test puts its own here
  std::string agent_origin;
  LaunchView view = LaunchView::Default;
};

// The state of a launch for a validated receipt.
Result<Shell> make_shell(contracts::NativeInstallReceiptV1 receipt, std::filesystem::path receipt_path,
                         LaunchView view);

// The builder with every registration of a launch, in order: single instance, dialogs, managed
// state, command table, setup hook.
webview::Builder make_builder(const Shell& shell);

// Starts the monitor thread and the update-check loop (neither is ever joined).
void start_background_threads(const webview::AppHandle& app);

// The result of a finished event loop: success for exit code 0, else the recorded error, else
// "agent-window-failed". A failed setup hook gives its own error.
Status launch_result(webview::RunOutcome outcome, const LaunchErrorSlot& launch_error);

}  // namespace orvane::desktop
