#pragma once
// The tray: the probe, the icon and its menu.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/process.hpp"
#include "webview/app.hpp"

namespace orvane::desktop {

// The menu, top to bottom.
std::vector<webview::TrayMenuItem> tray_menu();
inline constexpr std::string_view kTrayId = "orvane";
inline constexpr std::string_view kTrayTooltip = "Orvane Desktop App";

// Whether the desktop can show a tray icon: an indicator library loads and the session bus reports
// a status-notifier watcher (asked through `gdbus`, found on PATH). Blocks until gdbus ends.
bool tray_probe();
// The bus's answer as gdbus gave it: a watcher runs exactly for status 0 and "(true,)".
bool watcher_reported(const process::ExitStatus& status, std::string_view output);

// Builds the menu and the tray icon; the layer's error when that fails.
webview::Done create_tray(const webview::AppHandle& app);

// What a menu choice does; UI thread.
void on_tray_menu(const webview::AppHandle& app, const std::string& item_id);

// Probes whether the desktop can show a tray icon and, if so, creates it; true exactly when the
// tray icon was created. Failures only mean that there is no tray. UI thread, setup hook only.
bool set_up_tray(const webview::AppHandle& app);

}  // namespace orvane::desktop
