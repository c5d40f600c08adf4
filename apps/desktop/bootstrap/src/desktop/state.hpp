#pragma once
// The shell's managed state, one per process, reachable from every callback through the
// application handle.

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/panic.hpp"
#include "base/process.hpp"
#include "contracts/records.hpp"

namespace orvane::desktop {

// The agent window's session as last synchronised.
struct AgentSessionState {
  std::optional<std::string> user_id;
  std::optional<std::string> credential_version;
};

struct DesktopState {
  DesktopState(contracts::NativeInstallReceiptV1 receipt, std::filesystem::path receipt_path)
      : install_receipt(std::move(receipt)), install_receipt_path(std::move(receipt_path)) {}

  const contracts::NativeInstallReceiptV1 install_receipt;
  const std::filesystem::path install_receipt_path;
  Mutex<AgentSessionState> agent_session;
  Mutex<std::optional<std::string>> notified_update_version;
  Mutex<std::optional<process::Child>> onboarding_sidecar;
  std::atomic<bool> tray_available{false};
  std::atomic<bool> session_sync_running{false};
  std::atomic<bool> agent_reveal_pending{false};
  std::atomic<bool> update_check_running{false};
};

// The error a run-event handler records before it asks the application to exit with code 1.
using LaunchErrorSlot = std::shared_ptr<Mutex<std::optional<BootstrapError>>>;

}  // namespace orvane::desktop
