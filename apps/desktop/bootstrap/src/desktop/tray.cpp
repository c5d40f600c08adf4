#include "desktop/tray.hpp"

namespace orvane::desktop {

// The tray is not part of this build yet: the shell always runs without one.
bool set_up_tray(const webview::AppHandle&) { return false; }

}  // namespace orvane::desktop
