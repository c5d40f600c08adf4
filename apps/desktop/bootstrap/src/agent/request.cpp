/*
 * Turns the page's JSON into a LocalOperation and back into JSON for receipts. The request reader
 * takes the two ids and hands the inner object to read_local_operation, which picks the variant
 * from its action; bad input leaves through json::refuse, not through a return value. The writer
 * emits the same keys the reader expects, so a stored operation can be read back and compared with
 * a later call's input.
 */
#include "agent/request.hpp"

namespace orvane::agent {

namespace json = contracts::json;

std::string_view LocalOperation::action() const {
  // The cases follow the order of the variant's alternatives, so index 2 is WriteFile; reordering
  // the declaration would change the names silently.
  switch (value.index()) {
    case 0: return "list_directory";
    case 1: return "read_file";
    case 2: return "write_file";
    default: return "run_command";
  }
}

LocalOperation read_local_operation(const json::Value& value) {
  if (value.kind != json::Value::Kind::Object) json::refuse("input: expected an object");
  const json::Value* action = nullptr;
  for (const auto& [key, member] : value.members) {
    // The action is looked up first because the set of expected keys depends on it; the other keys
    // are left to the Record of the chosen branch.
    if (key != "action") continue;
    if (action != nullptr) json::refuse("input: duplicate field `action`");
    action = &member;
  }
  if (action == nullptr) json::refuse("input: missing field `action`");
  if (action->kind != json::Value::Kind::String) json::refuse("input: `action` must be a string");
  const std::string& name = action->text;
  if (name == "list_directory") {
    json::Record record(value, {"action", "path"}, "input");
    return LocalOperation{LocalOperation::ListDirectory{record.text("path")}};
  }
  if (name == "read_file") {
    json::Record record(value, {"action", "path"}, "input");
    return LocalOperation{LocalOperation::ReadFile{record.text("path")}};
  }
  if (name == "write_file") {
    json::Record record(value, {"action", "path", "content"}, "input");
    return LocalOperation{LocalOperation::WriteFile{record.text("path"), record.text("content")}};
  }
  if (name == "run_command") {
    json::Record record(value, {"action", "command"}, "input");
    return LocalOperation{LocalOperation::RunCommand{record.text("command")}};
  }
  json::refuse("input: unknown action `" + name +
               "`, expected one of `list_directory`, `read_file`, `write_file`, `run_command`");
}

LocalToolRequest read_local_tool_request(const json::Value& value) {
  json::Record record(value, {"sessionId", "toolCallId", "input"}, "request");
  LocalToolRequest request;
  request.session_id = record.text("sessionId");
  request.tool_call_id = record.text("toolCallId");
  request.input = read_local_operation(record.object("input"));
  return request;
}

std::string json_string(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char c : text) {
    // char may be signed, and a UTF-8 byte such as 0xC3 would then be negative and pass the test
    // below 0x20. The unsigned copy prevents that and keeps the table indexes in range.
    auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out += kHex[byte >> 4];
          out += kHex[byte & 0xF];
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string write_local_operation(const LocalOperation& operation) {
  std::string out = "{\"action\":" + json_string(operation.action());
  std::visit(
      [&](const auto& variant) {
        using T = std::decay_t<decltype(variant)>;
        if constexpr (std::is_same_v<T, LocalOperation::WriteFile>) {
          out += ",\"path\":" + json_string(variant.path) + ",\"content\":" + json_string(variant.content);
        } else if constexpr (std::is_same_v<T, LocalOperation::RunCommand>) {
          out += ",\"command\":" + json_string(variant.command);
        } else {
          // ListDirectory and ReadFile share this branch, since they differ only in the action
          // already written.
          out += ",\"path\":" + json_string(variant.path);
        }
      },
      operation.value);
  out += "}";
  return out;
}

}  // namespace orvane::agent
