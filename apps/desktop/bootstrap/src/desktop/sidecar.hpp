#pragma once
// The onboarding sidecar: the companion tool run in its onboarding mode, its handoff line, and the
// watch that closes the onboarding window when the sidecar has ended.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "agent/url.hpp"
#include "base/error.hpp"
#include "base/process.hpp"
#include "contracts/records.hpp"
#include "desktop/state.hpp"
#include "webview/app.hpp"

namespace orvane::desktop {

struct OnboardingSidecar {
  agent::Url bootstrap_url;
  std::string origin;
  process::Child child;
};

// What the shell waits for and accepts of the handoff line before it gives up.
inline constexpr std::chrono::seconds kHandoffWait{20};
inline constexpr std::size_t kHandoffMaxBytes = 64 * 1024;

// An accepted handoff: the bootstrap URL and the origin text.
struct AcceptedHandoff {
  agent::Url bootstrap_url;
  std::string origin;
};

// Checks the handoff line: "onboarding-sidecar-failed" for a sidecar that says it did not start,
// "onboarding-handoff-invalid" for anything else that is not an acceptable handoff.
Result<AcceptedHandoff> accept_handoff(std::string_view line);

// http, host exactly 127.0.0.1, an explicit port, path "/", no query and no fragment.
bool is_loopback_origin(std::string_view text);

// The companion-tool command line of the sidecar.
process::SpawnOptions sidecar_command(const contracts::NativeInstallReceiptV1& receipt,
                                      const std::string& agent_origin);

// Starts the sidecar and waits (on the calling thread) for its accepted handoff. On every failure
// after the start the child is killed and reaped.
Result<OnboardingSidecar> start_onboarding_sidecar(const contracts::NativeInstallReceiptV1& receipt);

// Reaps a sidecar that has ended and destroys the onboarding window; UI thread.
Status close_stopped_setup(const webview::AppHandle& app);

// The monitor's sidecar check: polls the held sidecar without waiting and, when it has ended (or
// cannot be polled), posts the watch task to the UI thread.
void check_onboarding_sidecar(const webview::AppHandle& app);

// The watch task (UI thread): close_stopped_setup, with a report and the "Setup stopped" dialog
// when it fails.
void watch_stopped_setup(const webview::AppHandle& app);

}  // namespace orvane::desktop
