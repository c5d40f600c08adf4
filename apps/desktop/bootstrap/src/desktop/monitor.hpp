#pragma once
// The installation and credential monitor, the body of the monitor thread.

#include "webview/app.hpp"

namespace orvane::desktop {

void monitor_onboarding(const webview::AppHandle& app);

}  // namespace orvane::desktop
