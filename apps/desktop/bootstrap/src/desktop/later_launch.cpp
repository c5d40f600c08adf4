#include "desktop/later_launch.hpp"

namespace orvane::desktop {

// Later launches are handed over already (the later process ends with 0); what the running shell
// does with them is not part of this build yet, so they are ignored.
void on_later_launch(const webview::AppHandle&, std::vector<std::string>, std::string) {}

}  // namespace orvane::desktop
