#pragma once
// The tray: the probe, the icon and its menu.

#include "webview/app.hpp"

namespace orvane::desktop {

// Probes whether the desktop can show a tray icon and, if so, creates it; true exactly when the
// tray icon was created. Failures only mean that there is no tray. UI thread, setup hook only.
bool set_up_tray(const webview::AppHandle& app);

}  // namespace orvane::desktop
