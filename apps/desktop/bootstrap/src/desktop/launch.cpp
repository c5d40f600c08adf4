/*
 * Starts the desktop shell for one view: the receipt is read and validated, its channel yields the
 * agent origin, and the shared objects built from both are registered with the web view builder
 * before the event loop runs. The background threads start only after the build shows that this
 * process runs the application itself, so a launch that is handed over starts none. A setup error,
 * a recorded launch error and a bare exit code are folded into one status at the end.
 */
#include "desktop/launch.hpp"

#include <chrono>
#include <thread>

#include "agent/config.hpp"
#include "base/home.hpp"
#include "base/panic.hpp"
#include "core/receipt.hpp"
#include "desktop/application.hpp"
#include "desktop/commands.hpp"
#include "desktop/context.hpp"
#include "desktop/events.hpp"
#include "desktop/later_launch.hpp"
#include "desktop/monitor.hpp"
#include "desktop/updates.hpp"

namespace orvane::desktop {

namespace {

// 21600 seconds are six hours, counted from the end of one check to the start of the next.
constexpr std::chrono::seconds kUpdateCheckPeriod{21600};

}  // namespace

Result<Shell> make_shell(contracts::NativeInstallReceiptV1 receipt, std::filesystem::path receipt_path,
                         LaunchView view) {
  // The channel is read here because the receipt is moved into the state further down; an error
  // ends the call before anything is built.
  ORVANE_ASSIGN_OR_RETURN(auto agent_url, agent::get_agent_url(receipt.channel));
  Shell shell;
  shell.agent_origin = agent_url.origin();
  shell.machine = std::make_shared<agent::LocalMachineState>(shell.agent_origin);
  shell.state = std::make_shared<DesktopState>(std::move(receipt), std::move(receipt_path));
  shell.tools = make_local_tools_application(shell.machine);
  shell.opener = system_url_opener();
  shell.view = view;
  return shell;
}

webview::Builder make_builder(const Shell& shell) {
  webview::Builder builder;
  builder.single_instance(on_later_launch);
  builder.dialogs();
  builder.manage(shell.machine);
  builder.manage(shell.state);
  builder.manage(shell.opener);
  for (auto& command : command_table(shell.tools)) builder.command(std::move(command));
  builder.setup(make_setup_hook(shell.agent_origin, shell.view));
  return builder;
}

// Nothing joins these detached threads, so each lambda holds its own copy of the handle instead of
// a reference to the parameter. The first update check runs at once, ahead of the first sleep.
void start_background_threads(const webview::AppHandle& app) {
  std::thread([app] { run_guarded([&] { monitor_onboarding(app); }); }).detach();
  std::thread([app] {
    run_guarded([&] {
      while (true) {
        check_desktop_update(app, false);
        std::this_thread::sleep_for(kUpdateCheckPeriod);
      }
    });
  }).detach();
}

// A setup error wins over everything. Exit code 0 is then a success even if the slot holds an
// error, and only another code makes the slot count; with code 1 and an empty slot the result is
// agent_window_failed.
Status launch_result(webview::RunOutcome outcome, const LaunchErrorSlot& launch_error) {
  if (outcome.setup_error) return std::move(*outcome.setup_error);
  if (outcome.exit_code == 0) return {};
  auto recorded = launch_error->lock();
  if (recorded->has_value()) {
    BootstrapError error = std::move(**recorded);
    recorded->reset();
    return error;
  }
  return BootstrapError::new_(codes::agent_window_failed);
}

Status launch(LaunchView view) {
  auto home = home_directory();
  if (!home) return BootstrapError::new_(codes::home_directory_unavailable);
  auto receipt_path = request::expected_receipt_path(*home);
  ORVANE_ASSIGN_OR_RETURN(auto receipt, read_receipt(receipt_path));
  ORVANE_TRY(validate_receipt(receipt, receipt_path, *home));

  ORVANE_ASSIGN_OR_RETURN(auto shell, make_shell(std::move(receipt), receipt_path, view));
  webview::Builder builder = make_builder(shell);
  auto built = builder.build(desktop_context());
  if (!built) return BootstrapError::with_source(codes::agent_window_failed, built.error());
  // A later process has handed its arguments to the running shell.
  if (std::holds_alternative<webview::HandedOver>(*built)) return {};
  auto& application = std::get<webview::Application>(*built);
  // The tools were made before the application existed, so they get its handle here, ahead of the
  // threads and the event loop.
  attach_application(*shell.tools, application.handle());

  start_background_threads(application.handle());
  LaunchErrorSlot launch_error = std::make_shared<Mutex<std::optional<BootstrapError>>>();
  return launch_result(application.run(make_run_handler(launch_error)), launch_error);
}

}  // namespace orvane::desktop
