#pragma once
// Launch views and the start of the desktop shell.

#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace orvane::desktop {

enum class LaunchView { Default, Agent, Onboarding, Settings };

// The launch view of an argument list (without the program name), or none when it is not a launch form.
std::optional<LaunchView> get_launch_view(const std::vector<std::string>& arguments);

// Runs the desktop application for a view until its event loop ends.
Status launch(LaunchView view);

}  // namespace orvane::desktop
