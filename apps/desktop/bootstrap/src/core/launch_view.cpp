/*
 * Matches the argument list by exact count and spelling, so an unknown or extra argument gives no
 * view instead of Default.
 */
#include "core/launch_view.hpp"

namespace orvane::desktop {

std::optional<LaunchView> get_launch_view(const std::vector<std::string>& arguments) {
  if (arguments.empty()) return LaunchView::Default;
  if (arguments.size() == 1) {
    if (arguments[0] == "launch-agent") return LaunchView::Agent;
    if (arguments[0] == "launch-onboarding") return LaunchView::Onboarding;
    if (arguments[0] == "settings") return LaunchView::Settings;
    return std::nullopt;
  }
  // The third argument may be any text; it is not examined here.
  if (arguments.size() == 3 && arguments[0] == "launch-onboarding" && arguments[1] == "--installer-ready-path")
    return LaunchView::Onboarding;
  return std::nullopt;
}

}  // namespace orvane::desktop
