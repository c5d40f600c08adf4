#pragma once
// The update check through the companion tool.

#include "webview/app.hpp"

namespace orvane::desktop {

// One check; returns after it and never fails its caller.
void check_desktop_update(const webview::AppHandle& app, bool interactive);

}  // namespace orvane::desktop
