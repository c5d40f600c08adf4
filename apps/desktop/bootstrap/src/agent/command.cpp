/*
 * Takes a page call from JSON text to a single reply. The calling thread parses the request, then
 * checks the window, its URL, the identifiers and the sign-in, and rejects at the first failure. A
 * call that passes goes to the blocking pool, where the folder lock is held around the receipt
 * lookup and the operation. The account captured at the start is compared again before the lock,
 * after it and before the reply, so a result is not delivered to another account.
 */
#include "agent/command.hpp"

#include <sys/stat.h>

#include <memory>

#include "agent/config.hpp"
#include "agent/receipts.hpp"
#include "agent/system.hpp"
#include "base/panic.hpp"

namespace orvane::agent {

namespace json = contracts::json;

namespace {

// The call's `request` argument, or the invalid-argument text.
TextResult<LocalToolRequest> read_request_argument(std::string_view arguments_json) {
  auto invalid = [](std::string_view error) {
    return ErrorText{invalid_argument_text(kCommandName, "request", error)};
  };
  auto document = json::parse(arguments_json);
  if (!document) return invalid(document.error().message);
  if (document.value().kind != json::Value::Kind::Object) return invalid("the arguments are not an object");
  const json::Value* request = nullptr;
  // The loop does not stop at a match, so if the key is repeated among the members the last one
  // wins.
  for (const auto& [key, value] : document.value().members) {
    if (key == "request") request = &value;
  }
  if (request == nullptr) return invalid("missing required key request");
  try {
    return read_local_tool_request(*request);
  } catch (const contracts::ReadError& error) {
    return invalid(error.message);
  }
}

LocalMachineState& managed_state(Application& app) {
  LocalMachineState* state = app.local_machine_state();
  if (state == nullptr) panic("desktop_local_tool: no agent::LocalMachineState is registered with the application");
  return *state;
}

}  // namespace

std::string invalid_argument_text(std::string_view command, std::string_view key, std::string_view error) {
  return "invalid argument `" + std::string(key) + "` of command `" + std::string(command) + "`: " + std::string(error);
}

TextResult<std::filesystem::path> prepare_receipts_directory(Application& app) {
  ORVANE_ASSIGN_OR_RETURN(std::filesystem::path data, app.local_data_dir());
  std::filesystem::path directory = data / kReceiptsDirectoryName;
  // A path with an embedded NUL would be cut short by the C string calls, so chmod could act on a
  // different directory.
  if (directory.native().find('\0') != std::string::npos) return ErrorText{std::string(kNulInPath)};
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  if (error) return ErrorText{system_error_text(error)};
  // create_directories leaves an existing directory's mode alone, so the mode is set on every
  // call, not just on creation.
  if (::chmod(directory.c_str(), 0700) != 0) return ErrorText{system_error_text(fs::last_error())};
  return directory;
}

TextResult<std::string> execute_local_tool(Application& app, const LocalToolRequest& request,
                                           const LocalAccount& account) {
  LocalMachineState& state = managed_state(app);
  if (state.current_account() != account) return ErrorText{"Desktop account changed"};
  // Held until this function returns, so operations on the folder map run one at a time, including
  // any dialog they wait for.
  auto folders = state.folders().lock_unless_poisoned();
  if (!folders) return ErrorText{std::string(kPoisonedLock)};
  // The wait for the lock may have been long (another call's dialogs, a command): the account is
  // checked again before anything is written.
  if (state.current_account() != account) return ErrorText{"Desktop account changed"};

  ORVANE_ASSIGN_OR_RETURN(auto directory, prepare_receipts_directory(app));
  ORVANE_ASSIGN_OR_RETURN(auto receipt, resolve_local_receipt_path(directory, account.id, request.session_id,
                                                                   request.tool_call_id, request.input));
  // For account "a", generation 3 and session "s" the key is "a:3:s"; a new generation gives a new
  // key even when the account id is the same.
  OperationContext context{**folders, account.id + ":" + std::to_string(account.generation) + ":" + request.session_id,
                           app, state, account};
  return execute_once(receipt, request.input, context);
}

void desktop_local_tool(const CallingWindow& window, Application& app, std::string_view arguments_json, ReplyFn reply) {
  auto request = read_request_argument(arguments_json);
  if (!request) return reply(CommandReply::reject(std::move(request).error().text));
  LocalMachineState& state = managed_state(app);
  if (window.label() != "agent") return reply(CommandReply::reject(std::string(kHostedWindowOnly)));
  auto url_text = window.current_url();
  if (!url_text) return reply(CommandReply::reject(std::move(url_text).error().text));
  auto url = Url::parse(*url_text);
  if (!url || !is_agent_url(*url, state.agent_origin())) {
    return reply(CommandReply::reject(std::string(kHostedWindowOnly)));
  }
  // Sizes are in bytes, not characters: the session id must be exactly 36 and the tool call id
  // from 1 to 200.
  if (request->session_id.size() != kSessionIdBytes || request->tool_call_id.empty() ||
      request->tool_call_id.size() > kMaxToolCallIdBytes) {
    return reply(CommandReply::reject(std::string(kInvalidIdentity)));
  }
  auto account = state.current_account();
  if (!account) return reply(CommandReply::reject(std::string(kSignInRequired)));

  // Shared by the job, which fills it, and the callback, which reads it; it stays empty if the job
  // ends early.
  auto result = std::make_shared<std::optional<TextResult<std::string>>>();
  auto call = std::make_shared<LocalToolRequest>(std::move(request).value());
  LocalAccount call_account = *account;
  // The application and its state are captured by reference and must outlive the job, while the
  // request and account are owned by the closures.
  app.blocking_pool().spawn(
      [&app, call, call_account, result] { result->emplace(execute_local_tool(app, *call, call_account)); },
      [&state, call_account, result, reply = std::move(reply)](bool completed) {
        if (!completed || !result->has_value()) return reply(CommandReply::reject(std::string(kInterrupted)));
        auto& outcome = **result;
        if (!outcome) return reply(CommandReply::reject(std::move(outcome).error().text));
        // The operation has already run here, so its output is withheld and the text asks for an
        // inspection rather than a plain retry.
        if (state.current_account() != call_account) {
          return reply(CommandReply::reject(std::string(kAccountChangedAfter)));
        }
        reply(CommandReply::resolve(std::move(outcome).value()));
      });
}

}  // namespace orvane::agent
