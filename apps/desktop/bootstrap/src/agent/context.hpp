#pragma once
// What one local operation works with while it holds the folder lock, and what its steps end in.

#include <string>
#include <utility>

#include "agent/platform.hpp"
#include "agent/state.hpp"

namespace orvane::agent {

struct OperationContext {
  FolderMap& folders;      // the locked folder map
  std::string folder_key;  // "<account id>:<generation>:<session id>"
  Application& app;
  LocalMachineState& state;
  LocalAccount account;  // the call's account

  // True while the current account is still the call's account (id and generation).
  bool account_unchanged() const { return state.current_account() == account; }
};

// The end of an operation step: an output text (a result or a refusal), or a failure message that
// becomes "Local operation failed: <message>. Do not retry automatically.".
struct Outcome {
  bool failed = false;
  std::string text;

  static Outcome output(std::string text) { return {false, std::move(text)}; }
  static Outcome failure(std::string message) { return {true, std::move(message)}; }
  bool operator==(const Outcome&) const = default;
};

}  // namespace orvane::agent
