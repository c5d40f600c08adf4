#pragma once
// The local-tool command: the checks of a page call, then the operation on the blocking pool
// under the folder lock. `desktop_local_tool` itself is declared in agent/platform.hpp.

#include <string>
#include <string_view>

#include "agent/platform.hpp"
#include "agent/request.hpp"
#include "agent/state.hpp"

namespace orvane::agent {

inline constexpr std::string_view kCommandName = "desktop_local_tool";
inline constexpr std::string_view kHostedWindowOnly = "Local tools are available only in the hosted Tovin window";
inline constexpr std::string_view kInvalidIdentity = "Invalid local tool identity";
inline constexpr std::string_view kSignInRequired = "Desktop sign-in required";
inline constexpr std::string_view kInterrupted = "Local operation interrupted";
inline constexpr std::string_view kPoisonedLock = "poisoned lock: another task failed inside";
inline constexpr std::string_view kAccountChangedAfter =
    "Desktop account changed; inspect the prior operation before retrying";
inline constexpr std::size_t kSessionIdBytes = 36;
inline constexpr std::size_t kMaxToolCallIdBytes = 200;

// The blocking half: folder lock, receipts directory, receipt, folder and operation.
TextResult<std::string> execute_local_tool(Application& app, const LocalToolRequest& request,
                                           const LocalAccount& account);

// `local-tool-receipts` under the local data directory, created with its parents, mode 0700.
TextResult<std::filesystem::path> prepare_receipts_directory(Application& app);

}  // namespace orvane::agent
