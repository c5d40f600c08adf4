#pragma once
// Scripted stand-ins for what the local tools get from the application: a calling window, an
// application whose dialogs and folder picker answer from a script, and helpers to call the
// command and wait for its reply.

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "agent/blocking_pool.hpp"
#include "agent/platform.hpp"
#include "agent/state.hpp"
#include "support/request_fixtures.hpp"

namespace orvane::testing {

inline constexpr const char* kTestAgentOrigin = "https://tovin.test";
inline constexpr const char* kTestAgentUrl = "https://tovin.test/dashboard/agents";
// 36 bytes.
inline constexpr const char* kSessionId = "6f1c1c7e-0a4b-4a8e-9a55-2b6e3c9d0f11";

class ScriptedWindow final : public agent::CallingWindow {
 public:
  explicit ScriptedWindow(std::string label = "agent", std::string url = kTestAgentUrl)
      : label_(std::move(label)), url_(std::move(url)) {}
  std::string label() const override { return label_; }
  agent::TextResult<std::string> current_url() const override {
    if (url_error_) return agent::ErrorText{*url_error_};
    return url_;
  }
  void fail_url(std::string text) { url_error_ = std::move(text); }

 private:
  std::string label_;
  std::string url_;
  std::optional<std::string> url_error_;
};

struct ShownDialog {
  std::string title;
  std::string message;
  agent::DialogButtons buttons;

  bool operator==(const ShownDialog&) const = default;
};

// How a failed expectation shows a dialog.
inline void PrintTo(const ShownDialog& dialog, std::ostream* out) {
  *out << "{" << dialog.title << " | " << dialog.message << "}";
}

class ScriptedApp final : public agent::Application {
 public:
  using MessageScript = std::function<agent::DialogAnswer(const agent::MessageDialog&)>;
  using PickerScript = std::function<std::optional<agent::PickedFolder>(const std::string&)>;

  // Dialogs answer Yes and the picker gives `folder` until a script says otherwise.
  ScriptedApp(std::filesystem::path data_dir, std::filesystem::path folder, std::string origin = kTestAgentOrigin);

  agent::TextResult<std::filesystem::path> local_data_dir() const override;
  agent::DialogAnswer show_message(const agent::MessageDialog& dialog) override;
  std::optional<agent::PickedFolder> pick_folder(const std::string& title) override;
  agent::LocalMachineState* local_machine_state() override { return without_state_ ? nullptr : &state_; }
  agent::BlockingPool& blocking_pool() override { return pool_; }

  agent::LocalMachineState& state() { return state_; }
  void on_message(MessageScript script);
  void on_pick(PickerScript script);
  void fail_data_dir(std::string text);
  void drop_state() { without_state_ = true; }

  std::vector<ShownDialog> dialogs();
  std::vector<std::string> picker_titles();
  std::size_t dialog_count() { return dialogs().size(); }
  std::filesystem::path receipts_dir() const { return data_dir_ / "local-tool-receipts"; }

 private:
  std::filesystem::path data_dir_;
  std::optional<std::string> data_dir_error_;
  agent::LocalMachineState state_;
  bool without_state_ = false;
  std::mutex mutex_;
  MessageScript message_script_;
  PickerScript picker_script_;
  std::vector<ShownDialog> dialogs_;
  std::vector<std::string> picker_titles_;
  agent::ThreadPool pool_;  // last: its threads end before the rest goes
};

// The JSON arguments of a call: {"request":{"sessionId":..,"toolCallId":..,"input":<input_json>}}.
std::string tool_arguments(const std::string& input_json, const std::string& tool_call_id = "call-1",
                           const std::string& session_id = kSessionId);
std::string read_input(const std::string& path);
std::string list_input(const std::string& path);
std::string write_input(const std::string& path, const std::string& content);
std::string command_input(const std::string& command);

// Calls desktop_local_tool and waits for its reply (fails the test after `timeout`).
agent::CommandReply call_tool(agent::Application& app, const agent::CallingWindow& window, const std::string& arguments,
                              std::chrono::milliseconds timeout = std::chrono::seconds(30));
// The same through an "agent" window on the test origin's agent page.
agent::CommandReply call_tool(ScriptedApp& app, const std::string& arguments);

// "Local operation failed: <message>. Do not retry automatically."
std::string failed(const std::string& message);

// mode_of(path): support/request_fixtures.hpp.

}  // namespace orvane::testing

namespace orvane::agent {
inline void PrintTo(const CommandReply& reply, std::ostream* out) {
  *out << (reply.resolved ? "resolved(\"" : "rejected(\"") << reply.text << "\")";
}
}  // namespace orvane::agent
