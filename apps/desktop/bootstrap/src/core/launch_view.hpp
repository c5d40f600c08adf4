#pragma once
// The launch forms of the argument list: which view of the desktop shell a command line asks for.
// Free of the GUI stack, so that the one-shot dispatch can tell a launch form from a mode.

#include <optional>
#include <string>
#include <vector>

namespace orvane::desktop {

enum class LaunchView { Default, Agent, Onboarding, Settings };

// The launch view of an argument list (without the program name), or none when it is not a launch form.
std::optional<LaunchView> get_launch_view(const std::vector<std::string>& arguments);

}  // namespace orvane::desktop
