#include "agent/state.hpp"

#include "base/process.hpp"

namespace orvane::agent {

bool RunningCommands::add(pid_t group) {
  std::lock_guard lock(mutex_);
  if (stopped_) return false;
  groups_.insert(group);
  return true;
}

void RunningCommands::remove(pid_t group, const std::function<void()>& reap) {
  std::lock_guard lock(mutex_);
  if (reap) reap();
  groups_.erase(group);
  reaped_.notify_all();
}

void RunningCommands::stop_all(std::chrono::milliseconds budget) {
  std::unique_lock lock(mutex_);
  stopped_ = true;
  for (pid_t group : groups_) process::kill_group(group);
  reaped_.wait_for(lock, budget, [&] { return groups_.empty(); });
}

void LocalMachineState::set_account(std::optional<std::string> id) {
  auto account = account_.lock();
  if (account->id == id) return;
  account->id = std::move(id);
  // Signing out and in again as "a" adds two, so older copies differ.
  ++account->generation;
}

std::optional<LocalAccount> LocalMachineState::current_account() const {
  auto account = account_.lock();
  if (!account->id) return std::nullopt;
  return LocalAccount{*account->id, account->generation};
}

}  // namespace orvane::agent
