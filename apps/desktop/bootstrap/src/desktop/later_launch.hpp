#pragma once
// Later launches: what the running shell does with another process's arguments.

#include <string>
#include <vector>

#include "webview/app.hpp"

namespace orvane::desktop {

// The single-instance callback: on the bus listener thread, never the UI thread.
void on_later_launch(const webview::AppHandle& app, std::vector<std::string> arguments, std::string working_directory);

}  // namespace orvane::desktop
