#include "desktop/updates.hpp"

namespace orvane::desktop {

// The update check is not part of this build yet; the loop that calls it runs all the same.
void check_desktop_update(const webview::AppHandle&, bool) {}

}  // namespace orvane::desktop
