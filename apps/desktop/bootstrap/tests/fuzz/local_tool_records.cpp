// The local-tool request and receipt readers: no crash; an operation, request or receipt that is
// accepted writes back and reads again equal; white space around the document never changes the
// verdict.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "agent/receipts.hpp"
#include "agent/request.hpp"
#include "contracts/json.hpp"

using namespace orvane;
namespace json = orvane::contracts::json;

namespace {

// The reader's result over the document, or nothing when the document or the reader refuses it.
template <typename T, typename Reader>
std::optional<T> read_with(std::string_view text, Reader reader) {
  // A syntax error and a refusal by the reader both end as nothing, so callers can compare
  // verdicts but not error codes.
  auto result = json::read_strict<T>(text, reader);
  if (!result) return std::nullopt;
  return std::move(result).value();
}

void check_operation(std::string_view text) {
  auto operation = read_with<agent::LocalOperation>(text, agent::read_local_operation);
  std::string padded = "\r\n\t " + std::string(text) + " \n";
  // The operation and its padded copy are parsed separately and only acceptance is compared; the
  // values are not.
  if (operation.has_value() != read_with<agent::LocalOperation>(padded, agent::read_local_operation).has_value()) {
    std::abort();
  }
  if (!operation) return;
  std::string written = agent::write_local_operation(*operation);
  auto again = read_with<agent::LocalOperation>(written, agent::read_local_operation);
  if (!again || !(*again == *operation)) std::abort();
  // Equality sees just what operator== compares, so the second writing must also match the first
  // byte for byte.
  if (agent::write_local_operation(*again) != written) std::abort();
}

void check_request(std::string_view text) {
  auto request = read_with<agent::LocalToolRequest>(text, agent::read_local_tool_request);
  std::string padded = " " + std::string(text) + "\t\r\n";
  if (request.has_value() != read_with<agent::LocalToolRequest>(padded, agent::read_local_tool_request).has_value()) {
    std::abort();
  }
  if (!request) return;
  // The envelope is joined by hand from its three members, so the nested input also takes the
  // operation writer's output back through the request reader.
  std::string written = "{\"sessionId\":" + agent::json_string(request->session_id) +
                        ",\"toolCallId\":" + agent::json_string(request->tool_call_id) +
                        ",\"input\":" + agent::write_local_operation(request->input) + "}";
  auto again = read_with<agent::LocalToolRequest>(written, agent::read_local_tool_request);
  // Members are compared one by one. A member added to LocalToolRequest has to be added to the
  // text above and to this condition, or its round trip goes unchecked.
  if (!again || again->session_id != request->session_id || again->tool_call_id != request->tool_call_id ||
      !(again->input == request->input)) {
    std::abort();
  }
}

void check_receipt(std::string_view text) {
  auto receipt = agent::parse_receipt(text);
  std::string padded = "\n" + std::string(text) + "  ";
  // parse_receipt takes the raw text itself, so this check does not go through read_with.
  if (receipt.ok() != agent::parse_receipt(padded).ok()) std::abort();
  if (!receipt) return;
  std::string written = agent::serialize_receipt(receipt.value());
  auto again = agent::parse_receipt(written);
  if (!again || !(again.value() == receipt.value())) std::abort();
  if (agent::serialize_receipt(again.value()) != written) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the reader and the rest is the document. A corpus file starting with '0'
  // (48, 48 % 3 = 0) tests a request, '1' a receipt and '2' an operation.
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: check_request(text); break;
    case 1: check_receipt(text); break;
    case 2: check_operation(text); break;
  }
  return 0;
}
