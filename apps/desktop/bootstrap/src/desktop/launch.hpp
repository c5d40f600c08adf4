#pragma once
// Launch views and the start of the desktop shell.

#include "base/error.hpp"
#include "core/launch_view.hpp"

namespace orvane::desktop {

// Runs the desktop application for a view until its event loop ends.
Status launch(LaunchView view);

}  // namespace orvane::desktop
