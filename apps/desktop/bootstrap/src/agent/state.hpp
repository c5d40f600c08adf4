#pragma once
// The per-process state of the local tools: the trusted agent origin, the chats' folders and the
// signed-in account with its generation.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/panic.hpp"

namespace orvane::agent {

// A copy of the signed-in account; equal when id and generation are equal.
struct LocalAccount {
  std::string id;
  std::uint64_t generation = 0;

  bool operator==(const LocalAccount&) const = default;
};

// Folder key ("<account id>:<generation>:<session id>") to the chat's canonical folder.
using FolderMap = std::unordered_map<std::string, std::filesystem::path>;

class LocalMachineState {
 public:
  explicit LocalMachineState(std::string agent_origin) : agent_origin_(std::move(agent_origin)) {}
  LocalMachineState(const LocalMachineState&) = delete;
  LocalMachineState& operator=(const LocalMachineState&) = delete;

  const std::string& agent_origin() const { return agent_origin_; }

  // Stores the account; the generation grows by one only when the stored id changes.
  void set_account(std::optional<std::string> id);
  // A copy of the account with the current generation; nothing while signed out.
  std::optional<LocalAccount> current_account() const;

  // Held for a whole local operation. Lock order: folders before account.
  Mutex<FolderMap>& folders() { return folders_; }

 private:
  struct AccountSlot {
    std::optional<std::string> id;
    std::uint64_t generation = 0;
  };

  const std::string agent_origin_;
  Mutex<FolderMap> folders_;
  mutable Mutex<AccountSlot> account_;
};

}  // namespace orvane::agent
