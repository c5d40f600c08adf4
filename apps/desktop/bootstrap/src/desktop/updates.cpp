/*
 * Connects the update check to the running desktop. An adapter lends the check the receipt, the
 * flag and the announced version from the managed state, and shows its messages through the app
 * handle. The user's answer arrives later in a callback, which posts the opening of the settings
 * view to the UI thread.
 */
#include "desktop/updates.hpp"

#include "desktop/launch.hpp"
#include "desktop/state.hpp"
#include "desktop/windows.hpp"

namespace orvane::desktop {

namespace {

// The check's view of the running shell: the managed state and the layer's dialogs, which are
// shown without waiting.
class RunningShell final : public desktop_updates::UpdateCheckShell {
 public:
  explicit RunningShell(const webview::AppHandle& app) : app_(app), state_(app.state<DesktopState>()) {}

  const contracts::NativeInstallReceiptV1& install_receipt() override { return state_.install_receipt; }
  std::atomic<bool>& update_check_running() override { return state_.update_check_running; }
  Mutex<std::optional<std::string>>& notified_update_version() override { return state_.notified_update_version; }

  // The callback holds its own copy of the handle, because the dialog can be answered after this
  // adapter is gone.
  void show_update_dialog(const std::string& text) override {
    (void)app_.show_message(update_dialog(text), update_dialog_buttons(),
                            [app = app_](webview::DialogAnswer answer) { on_update_answer(app, answer); });
  }
  void show_information(const std::string& text) override { (void)app_.show_message(information_dialog(text)); }

 private:
  // A reference, so the adapter must not outlive the caller's handle; it lives on the stack for
  // one check.
  const webview::AppHandle& app_;
  DesktopState& state_;
};

}  // namespace

webview::MessageDialog update_dialog(const std::string& text) {
  return webview::MessageDialog{std::string(desktop_updates::kDialogTitle), text, webview::DialogKind::Info,
                                webview::DialogButtons::OkCancel};
}

webview::ButtonLabels update_dialog_buttons() { return webview::ButtonLabels{"Open Settings", "Later"}; }

webview::MessageDialog information_dialog(const std::string& text) {
  return webview::MessageDialog{std::string(desktop_updates::kDialogTitle), text, webview::DialogKind::Info,
                                webview::DialogButtons::Ok};
}

void on_update_answer(const webview::AppHandle& app, webview::DialogAnswer answer) {
  if (answer != webview::DialogAnswer::Ok) return;
  (void)app.post_to_ui([app] {
    // The caller has returned by the time this runs, so a failure is reported here instead of
    // being passed back.
    Status shown = show_view(app, LaunchView::Settings);
    if (!shown) report_view_error(app, shown.error());
  });
}

// The calling thread waits for the tool, up to its 90-second budget.
void check_desktop_update(const webview::AppHandle& app, bool interactive) {
  RunningShell shell(app);
  check_desktop_update(shell, interactive);
}

}  // namespace orvane::desktop
