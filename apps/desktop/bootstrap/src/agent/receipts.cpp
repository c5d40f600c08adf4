/*
 * Runs a local operation at most once per receipt path and replays the recorded text to later
 * calls. A receipt with a null output is written before the operation starts, so a file that still
 * holds null marks an attempt whose result is not known. When the operation ends, execute_once
 * rewrites the same open file with the output. resolve_local_receipt_path supplies such a path and
 * leaves a second, account-free guard file beside it.
 */
#include "agent/receipts.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "agent/file_ops.hpp"
#include "agent/folder.hpp"
#include "agent/shell.hpp"
#include "agent/system.hpp"
#include "base/sha256.hpp"

namespace orvane::agent {

namespace json = contracts::json;

namespace {

// lstat looks at the entry itself, so a dangling symbolic link counts as present. Any lstat error
// gives false, not just a missing entry; exclusive creation then still refuses an existing file.
bool can_examine(const std::filesystem::path& path) { return fs::lstat_path(path).ok(); }

Outcome run_operation(const LocalOperation& input, const std::filesystem::path& receipt_path,
                      OperationContext& context) {
  auto folder = obtain_chat_folder(context);
  // A denial, a cancellation or a folder error ends the operation here. The receipt is already
  // pending by now, so that text becomes its recorded output.
  if (auto* ended = std::get_if<Outcome>(&folder)) return *ended;
  const auto& chat_folder = std::get<std::filesystem::path>(folder);
  return std::visit(
      [&](const auto& operation) -> Outcome {
        using T = std::decay_t<decltype(operation)>;
        if constexpr (std::is_same_v<T, LocalOperation::ListDirectory>) {
          return list_directory(chat_folder, operation.path);
        } else if constexpr (std::is_same_v<T, LocalOperation::ReadFile>) {
          return read_file(chat_folder, operation.path);
        } else if constexpr (std::is_same_v<T, LocalOperation::WriteFile>) {
          return write_file(context, chat_folder, operation.path, operation.content);
        } else {
          // RunCommand is the one alternative left. It alone needs the receipt path, from which
          // its output spool is named.
          return run_command(context, chat_folder, operation.command, spool_path(receipt_path));
        }
      },
      input.value);
}

}  // namespace

std::string serialize_receipt(const LocalToolReceipt& receipt) {
  return "{\"input\":" + write_local_operation(receipt.input) +
         ",\"output\":" + (receipt.output ? json_string(*receipt.output) : std::string("null")) + "}";
}

contracts::ReadResult<LocalToolReceipt> parse_receipt(std::string_view bytes) {
  return json::read_strict<LocalToolReceipt>(bytes, [](const json::Value& value) {
    if (value.kind != json::Value::Kind::Object) json::refuse("receipt: expected an object");
    const json::Value* input = nullptr;
    const json::Value* output = nullptr;
    for (const auto& [key, member] : value.members) {
      if (key == "input") {
        // A repeated key is refused rather than letting the first or the last one win.
        if (input) json::refuse("receipt: duplicate field `input`");
        input = &member;
      } else if (key == "output") {
        if (output) json::refuse("receipt: duplicate field `output`");
        output = &member;
      }
    }
    if (!input) json::refuse("receipt: missing field `input`");
    LocalToolReceipt receipt{read_local_operation(*input), std::nullopt};
    // An absent output and an explicit null both leave the receipt pending; another type, such as
    // a number, is refused.
    if (output && output->kind == json::Value::Kind::String) {
      receipt.output = output->text;
    } else if (output && output->kind != json::Value::Kind::Null) {
      json::refuse("receipt: `output` must be a string or null");
    }
    return receipt;
  });
}

std::filesystem::path legacy_tool_receipt_path(const std::filesystem::path& directory, std::string_view session_id,
                                               std::string_view tool_call_id) {
  // The account is left out, so two accounts using the same session and call ids meet at one file.
  std::string identity = std::string(session_id) + ":" + std::string(tool_call_id);
  return directory / (crypto::sha256_hex(identity) + ".json");
}

std::filesystem::path tool_receipt_path(const std::filesystem::path& directory, std::string_view account_id,
                                        std::string_view session_id, std::string_view tool_call_id) {
  // Account "a", session "s" and call "c" hash the text "a:s:c". Hashing gives a file name of
  // fixed length without path separators, whatever the ids contain.
  std::string identity = std::string(account_id) + ":" + std::string(session_id) + ":" + std::string(tool_call_id);
  return directory / (crypto::sha256_hex(identity) + ".json");
}

std::filesystem::path spool_path(const std::filesystem::path& receipt_path) {
  std::filesystem::path spool = receipt_path;
  // Removes the last extension only: "ab12.json" becomes "ab12" in the same directory.
  spool.replace_extension();
  return spool;
}

TextResult<std::filesystem::path> resolve_local_receipt_path(const std::filesystem::path& directory,
                                                             std::string_view account_id, std::string_view session_id,
                                                             std::string_view tool_call_id,
                                                             const LocalOperation& input) {
  auto guard = legacy_tool_receipt_path(directory, session_id, tool_call_id);
  auto receipt = tool_receipt_path(directory, account_id, session_id, tool_call_id);
  if (!can_examine(guard)) {
    // The guard stays behind as a marker with a null output; the receipt itself is left for
    // execute_once to create.
    ORVANE_TRY(create_pending_receipt(guard, input));
    return receipt;
  }
  // A guard without this account's receipt means the ids were claimed elsewhere, for example by
  // another account or by an attempt that stopped before making its receipt. The operation may
  // have run, so it is not started again.
  if (!can_examine(receipt)) return ErrorText{std::string(kLegacyNeedsInspection)};
  return receipt;
}

TextResult<fs::UniqueFd> create_pending_receipt(const std::filesystem::path& path, const LocalOperation& input) {
  // Exclusive creation settles a race for one path: one caller gets the descriptor, the other an
  // error.
  auto fd = fs::create_exclusive(path, 0600);
  if (!fd) return ErrorText{system_error_text(fd.error())};
  ORVANE_TRY(write_receipt(fd->get(), LocalToolReceipt{input, std::nullopt}));
  return std::move(fd).value();
}

TextResult<std::monostate> write_receipt(int fd, const LocalToolReceipt& receipt) {
  if (auto error = fs::write_all(fd, serialize_receipt(receipt))) return ErrorText{system_error_text(error)};
  // For a pending receipt this sync comes before the operation runs, and for a finished one before
  // the output is returned.
  if (auto error = fs::fsync_fd(fd)) return ErrorText{system_error_text(error)};
  return std::monostate{};
}

TextResult<std::string> execute_once(const std::filesystem::path& receipt_path, const LocalOperation& input,
                                     OperationContext& context) {
  if (can_examine(receipt_path)) {
    auto bytes = fs::read_file(receipt_path);
    if (!bytes) return ErrorText{system_error_text(bytes.error())};
    auto stored = parse_receipt(*bytes);
    // Content that does not parse, such as a write cut short, is not treated as a missing receipt,
    // because the operation may already have run.
    if (!stored) return ErrorText{std::string(kInterruptedOperation)};
    // Reusing the call's ids with a different operation is an error; replaying would answer the
    // wrong input.
    if (stored.value().input != input) return ErrorText{std::string(kInputChanged)};
    if (!stored.value().output) return ErrorText{std::string(kOutcomeUnknown)};
    return std::move(*stored.value().output);
  }

  // Must come before run_operation: if the process dies in between, the next call finds the null
  // output and reports it as unknown instead of running again.
  ORVANE_ASSIGN_OR_RETURN(fs::UniqueFd file, create_pending_receipt(receipt_path, input));
  Outcome outcome = run_operation(input, receipt_path, context);
  // Failures are recorded as text too, so a retry replays them: "Missing file name" becomes "Local
  // operation failed: Missing file name. Do not retry automatically."
  std::string output = outcome.failed ? "Local operation failed: " + outcome.text + ". Do not retry automatically."
                                      : std::move(outcome.text);
  if (::ftruncate(file.get(), 0) != 0) return ErrorText{system_error_text(fs::last_error())};
  // Truncating does not move the file position, which still stands after the pending text; without
  // this seek the new receipt would begin after a gap of zero bytes.
  if (::lseek(file.get(), 0, SEEK_SET) < 0) return ErrorText{system_error_text(fs::last_error())};
  ORVANE_TRY(write_receipt(file.get(), LocalToolReceipt{input, output}));
  file.reset();
  return output;
}

}  // namespace orvane::agent
