#pragma once
// The update check through the companion tool, and how its answer reaches the user: the check itself
// against what it needs of a shell, and the running shell's dialogs for it.

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/panic.hpp"
#include "contracts/records.hpp"
#include "webview/app.hpp"

namespace orvane::desktop_updates {

// The available version, or none for no update; else "desktop-update-check-failed".
Result<std::optional<std::string>> parse_update(std::string_view bytes);

// Runs `update --check --cli-only --json` of the receipt's tool (90-second budget, 65,536 bytes).
Result<std::optional<std::string>> check(const contracts::NativeInstallReceiptV1& receipt);

inline constexpr std::string_view kDialogTitle = "Orvane Desktop App";

// The update dialog's text for a version.
std::string update_available_text(std::string_view version);
inline constexpr std::string_view kNoUpdateText = "No update is currently available for this channel.";
inline constexpr std::string_view kCheckFailedText = "Updates could not be checked. Please try again later.";

// What a check needs of the running shell.
class UpdateCheckShell {
 public:
  virtual ~UpdateCheckShell() = default;
  virtual const contracts::NativeInstallReceiptV1& install_receipt() = 0;
  virtual std::atomic<bool>& update_check_running() = 0;
  virtual Mutex<std::optional<std::string>>& notified_update_version() = 0;
  // The update dialog ("Open Settings" / "Later"), shown without waiting; "Open Settings" opens the
  // settings view from the UI thread.
  virtual void show_update_dialog(const std::string& text) = 0;
  // An information dialog with one OK button, shown without waiting.
  virtual void show_information(const std::string& text) = 0;
};

}  // namespace orvane::desktop_updates

namespace orvane::desktop {

// One check: announces a version once per process (again when the user asked), tells an
// interactive caller the outcome, reports failures. Never fails its caller; single-flight.
void check_desktop_update(desktop_updates::UpdateCheckShell& shell, bool interactive);
// One check against the running shell; returns after it and never fails its caller.
void check_desktop_update(const webview::AppHandle& app, bool interactive);

// The dialog that announces a version, with its buttons "Open Settings" and "Later", and the
// one-button information dialog, both titled "Orvane Desktop App".
webview::MessageDialog update_dialog(const std::string& text);
webview::ButtonLabels update_dialog_buttons();
webview::MessageDialog information_dialog(const std::string& text);

// The answer to the update dialog: "Open Settings" opens the settings view from the UI thread.
void on_update_answer(const webview::AppHandle& app, webview::DialogAnswer answer);

}  // namespace orvane::desktop
