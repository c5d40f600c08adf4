/*
 * Polls the install receipt and the tool's credentials and compares each with a remembered value:
 * the receipt with the one in the application state, the credentials with the version last dealt
 * with. A changed receipt ends both the application and the loop, while changed credentials lead
 * to a session sync.
 */
#include "desktop/monitor.hpp"

#include <thread>

#include "core/receipt.hpp"
#include "desktop/session.hpp"
#include "desktop/session_sync.hpp"
#include "desktop/sidecar.hpp"
#include "desktop/windows.hpp"

namespace orvane::desktop {

bool has_installed_version_changed(const DesktopState& state) {
  auto on_disk = read_receipt(state.install_receipt_path);
  if (!on_disk) return false;
  const auto& known = state.install_receipt;
  return on_disk->desktop_version != known.desktop_version || on_disk->cli_version != known.cli_version ||
         on_disk->channel != known.channel || on_disk->artifact_sha256 != known.artifact_sha256;
}

void monitor_onboarding(const webview::AppHandle& app) {
  auto& state = app.state<DesktopState>();
  // Taken before the loop, so credentials that already exist at the start are no change.
  std::optional<std::string> last_seen = session::credential_version();
  while (true) {
    if (has_installed_version_changed(state)) {
      (void)app.exit(0);
      return;
    }
    std::optional<std::string> version = session::credential_version();
    if (version != last_seen) {
      // Without an agent window the new version is marked as seen, and this loop starts no sync
      // for it later.
      if (!app.window(kAgentWindow)) {
        last_seen = version;
      } else if (sync_agent_session(app)) {
        last_seen = version;
      }
      // A refused request (a sync runs) keeps the last seen version: the next pass retries.
    }
    check_onboarding_sidecar(app);
    std::this_thread::sleep_for(kMonitorPeriod);
  }
}

}  // namespace orvane::desktop
