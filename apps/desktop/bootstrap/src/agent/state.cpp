/*
 * Guards the signed-in account with a mutex and numbers each change of its id.
 */
#include "agent/state.hpp"

namespace orvane::agent {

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
