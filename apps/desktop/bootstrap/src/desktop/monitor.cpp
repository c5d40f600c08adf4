#include "desktop/monitor.hpp"

namespace orvane::desktop {

// The monitor's passes (installation check, credential check, and check_onboarding_sidecar of
// desktop/sidecar.hpp) are not part of this build yet; the thread ends at once.
void monitor_onboarding(const webview::AppHandle&) {}

}  // namespace orvane::desktop
