#pragma once
// The update check through the companion tool, for the running shell.

#include <string>

#include "webview/app.hpp"

namespace orvane::desktop {

// One check; returns after it and never fails its caller.
void check_desktop_update(const webview::AppHandle& app, bool interactive);

// The dialog that announces a version, with its buttons "Open Settings" and "Later", and the
// one-button information dialog, both titled "Orvane Desktop App".
webview::MessageDialog update_dialog(const std::string& text);
webview::ButtonLabels update_dialog_buttons();
webview::MessageDialog information_dialog(const std::string& text);

// The answer to the update dialog: "Open Settings" opens the settings view from the UI thread.
void on_update_answer(const webview::AppHandle& app, webview::DialogAnswer answer);

}  // namespace orvane::desktop
