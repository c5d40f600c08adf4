// The entry of the desktop side when it is loaded as a module by the executable: the one-shot modes
// never load the GUI libraries, only a launch form does.
#include "desktop/launch.hpp"

extern "C" __attribute__((visibility("default"))) void orvane_desktop_shell_launch(int view, orvane::Status* result) {
  *result = orvane::desktop::launch(static_cast<orvane::desktop::LaunchView>(view));
}
