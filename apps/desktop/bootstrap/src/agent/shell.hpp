#pragma once
// Shell commands in the chat folder, after approval: /bin/sh -c in a process group of its own,
// output spooled beside the receipt, stopped after 60 seconds or 1,000,000 bytes; what it leaves
// running in its group is stopped when the shell ends.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string_view>

#include "agent/context.hpp"

namespace orvane::agent {

inline constexpr std::size_t kMaxCommandBytes = 8000;
inline constexpr std::size_t kMaxSpoolBytes = 1000000;
inline constexpr std::size_t kMaxCommandOutputBytes = 12000;
inline constexpr std::chrono::seconds kCommandTimeLimit{60};
inline constexpr std::chrono::milliseconds kCommandCheckInterval{50};
inline constexpr std::string_view kCommandTitle = "Allow Tovin to run this command?";
inline constexpr std::string_view kCommandDenied = "User denied the command. End local work for this turn.";

Outcome run_command(OperationContext& context, const std::filesystem::path& folder, std::string_view command,
                    const std::filesystem::path& spool_path);

// Runs an approved command: its output with the status line, or a failure message. The command's
// group is registered in `running` from its start until it is reaped; nothing of the group outlives
// the call.
Outcome execute_command(const std::filesystem::path& folder, std::string_view command,
                        const std::filesystem::path& spool_path, RunningCommands& running);

}  // namespace orvane::agent
