#pragma once
// Exactly-once tool receipts: every local operation is recorded before anything is shown or run,
// and a retried call replays its first outcome.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agent/context.hpp"
#include "agent/request.hpp"
#include "base/fs.hpp"

namespace orvane::agent {

inline constexpr std::string_view kReceiptsDirectoryName = "local-tool-receipts";
inline constexpr std::string_view kLegacyNeedsInspection =
    "Legacy operation outcome requires inspection before a new call";
inline constexpr std::string_view kInterruptedOperation =
    "Interrupted local operation. Inspect its result before trying a new call.";
inline constexpr std::string_view kInputChanged = "Local tool call input changed";
inline constexpr std::string_view kOutcomeUnknown =
    "Local operation outcome is unknown. Inspect the result before trying a new call.";

struct LocalToolReceipt {
  LocalOperation input;
  std::optional<std::string> output;  // none while the operation is pending

  bool operator==(const LocalToolReceipt&) const = default;
};

// Compact JSON: {"input":{...},"output":<string or null>}.
std::string serialize_receipt(const LocalToolReceipt& receipt);
// Lenient reading (unknown keys ignored, `output` may be absent), the operation read strictly.
contracts::ReadResult<LocalToolReceipt> parse_receipt(std::string_view bytes);

// <dir>/sha256("<sessionId>:<toolCallId>").json: the identity's guard across accounts.
std::filesystem::path legacy_tool_receipt_path(const std::filesystem::path& directory, std::string_view session_id,
                                               std::string_view tool_call_id);
// <dir>/sha256("<account>:<sessionId>:<toolCallId>").json: the call's receipt.
std::filesystem::path tool_receipt_path(const std::filesystem::path& directory, std::string_view account_id,
                                        std::string_view session_id, std::string_view tool_call_id);
// The receipt path without ".json": a running command's output spool.
std::filesystem::path spool_path(const std::filesystem::path& receipt_path);

TextResult<std::filesystem::path> resolve_local_receipt_path(const std::filesystem::path& directory,
                                                             std::string_view account_id, std::string_view session_id,
                                                             std::string_view tool_call_id,
                                                             const LocalOperation& input);

// Creates the receipt exclusively (mode 0600) with `output` null; the file stays open.
TextResult<fs::UniqueFd> create_pending_receipt(const std::filesystem::path& path, const LocalOperation& input);
// Writes the receipt at the file's position and syncs the file.
TextResult<std::monostate> write_receipt(int fd, const LocalToolReceipt& receipt);

// Replays a finished receipt, or records, runs and finishes the operation.
TextResult<std::string> execute_once(const std::filesystem::path& receipt_path, const LocalOperation& input,
                                     OperationContext& context);

}  // namespace orvane::agent
