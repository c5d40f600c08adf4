#include "desktop/launch.hpp"

#include "base/home.hpp"
#include "receipt.hpp"

namespace orvane::desktop {

std::optional<LaunchView> get_launch_view(const std::vector<std::string>& arguments) {
  if (arguments.empty()) return LaunchView::Default;
  if (arguments.size() == 1) {
    if (arguments[0] == "launch-agent") return LaunchView::Agent;
    if (arguments[0] == "launch-onboarding") return LaunchView::Onboarding;
    if (arguments[0] == "settings") return LaunchView::Settings;
    return std::nullopt;
  }
  if (arguments.size() == 3 && arguments[0] == "launch-onboarding" && arguments[1] == "--installer-ready-path")
    return LaunchView::Onboarding;
  return std::nullopt;
}

Status launch(LaunchView) {
  auto home = home_directory();
  if (!home) return BootstrapError::new_("home-directory-unavailable");
  auto receipt_path = request::expected_receipt_path(*home);
  auto receipt = read_receipt(receipt_path);
  if (!receipt) return std::move(receipt).error();
  if (auto valid = validate_receipt(*receipt, receipt_path, *home); !valid) return valid;
  // The windowed application is not part of this build yet.
  return BootstrapError::new_("agent-window-failed");
}

}  // namespace orvane::desktop
