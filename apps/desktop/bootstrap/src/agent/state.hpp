#pragma once
// The per-process state of the local tools: the trusted agent origin, the chats' folders and the
// signed-in account with its generation.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include "base/panic.hpp"

namespace orvane::agent {

// The process groups of the approved commands running now, so that the end of the application can
// stop them. With the runner stopping the group when its shell ends, a command never outlives the
// process that ran it.
class RunningCommands {
 public:
  // Registers the group of a command just started; false once stop_all has run, and the caller
  // then kills the group at once.
  bool add(pid_t group);
  // Deregisters the group once `reap` (when given) has reaped its ended leader; both under the lock,
  // so that stop_all never signals a group id whose leader is already reaped (the id may then be
  // another process's).
  void remove(pid_t group, const std::function<void()>& reap = {});
  // Sends SIGKILL to every registered group, then waits up to `budget` for their runners to reap
  // them. Commands started later are refused (see add).
  void stop_all(std::chrono::milliseconds budget);

 private:
  std::mutex mutex_;
  std::condition_variable reaped_;
  std::set<pid_t> groups_;
  bool stopped_ = false;
};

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

  RunningCommands& running_commands() { return running_commands_; }

 private:
  struct AccountSlot {
    std::optional<std::string> id;
    std::uint64_t generation = 0;
  };

  const std::string agent_origin_;
  Mutex<FolderMap> folders_;
  mutable Mutex<AccountSlot> account_;
  RunningCommands running_commands_;
};

}  // namespace orvane::agent
