#pragma once
// The records a page sends with a local-tool call: the request and its operation, read strictly
// from JSON, and the operation's JSON form used inside receipts.

#include <string>
#include <string_view>
#include <variant>

#include "agent/platform.hpp"
#include "contracts/json.hpp"

namespace orvane::agent {

struct LocalOperation {
  struct ListDirectory {
    std::string path;
    bool operator==(const ListDirectory&) const = default;
  };
  struct ReadFile {
    std::string path;
    bool operator==(const ReadFile&) const = default;
  };
  struct WriteFile {
    std::string path;
    std::string content;
    bool operator==(const WriteFile&) const = default;
  };
  struct RunCommand {
    std::string command;
    bool operator==(const RunCommand&) const = default;
  };

  std::variant<ListDirectory, ReadFile, WriteFile, RunCommand> value;

  bool operator==(const LocalOperation&) const = default;
  // "list_directory", "read_file", "write_file" or "run_command".
  std::string_view action() const;
};

struct LocalToolRequest {
  std::string session_id;    // `sessionId`
  std::string tool_call_id;  // `toolCallId`
  LocalOperation input;      // `input`
};

// Strict readers over the JSON document model; they throw contracts::ReadError.
LocalOperation read_local_operation(const contracts::json::Value& value);
LocalToolRequest read_local_tool_request(const contracts::json::Value& value);

// A JSON string literal: standard escapes, non-ASCII kept as UTF-8.
std::string json_string(std::string_view text);
// The operation as compact JSON, `action` first, then the fields in declaration order.
std::string write_local_operation(const LocalOperation& operation);

}  // namespace orvane::agent
