/*
 * Lets tests drive desktop_local_tool without a real user interface. The input builders make the
 * JSON for one action, tool_arguments wraps it in a request, and call_tool passes that to the
 * command and blocks until its callback replies. Meanwhile ScriptedApp answers dialogs and folder
 * picks from replaceable scripts and records what was shown, with a mutex guarding both scripts
 * and records.
 */
#include "support/agent_fixtures.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>

#include "agent/request.hpp"

namespace orvane::testing {

ScriptedApp::ScriptedApp(std::filesystem::path data_dir, std::filesystem::path folder, std::string origin)
    : data_dir_(std::move(data_dir)), state_(std::move(origin)), pool_(std::chrono::seconds(2), "test-pool") {
  message_script_ = [](const agent::MessageDialog&) { return agent::DialogAnswer::Yes; };
  // `folder` is captured by copy, because the script outlives the constructor's parameter.
  picker_script_ = [folder](const std::string&) {
    return std::optional<agent::PickedFolder>(agent::PickedFolder{agent::PickedFolder::Form::Path, folder.string()});
  };
}

agent::TextResult<std::filesystem::path> ScriptedApp::local_data_dir() const {
  if (data_dir_error_) return agent::ErrorText{*data_dir_error_};
  return data_dir_;
}

// The dialog is recorded before the script answers, so a test can see it while the answer is still
// pending. The script is copied under the lock but runs outside it: it may call dialogs() or
// on_message() without deadlocking, and a slow one doesn't block other threads.
agent::DialogAnswer ScriptedApp::show_message(const agent::MessageDialog& dialog) {
  MessageScript script;
  {
    std::lock_guard lock(mutex_);
    dialogs_.push_back(ShownDialog{dialog.title, dialog.message, dialog.buttons});
    script = message_script_;
  }
  return script(dialog);
}

std::optional<agent::PickedFolder> ScriptedApp::pick_folder(const std::string& title) {
  PickerScript script;
  {
    std::lock_guard lock(mutex_);
    picker_titles_.push_back(title);
    script = picker_script_;
  }
  return script(title);
}

void ScriptedApp::on_message(MessageScript script) {
  std::lock_guard lock(mutex_);
  message_script_ = std::move(script);
}

void ScriptedApp::on_pick(PickerScript script) {
  std::lock_guard lock(mutex_);
  picker_script_ = std::move(script);
}

void ScriptedApp::fail_data_dir(std::string text) { data_dir_error_ = std::move(text); }

// Returns a copy, so the test can walk the list while a tool thread adds to it.
std::vector<ShownDialog> ScriptedApp::dialogs() {
  std::lock_guard lock(mutex_);
  return dialogs_;
}

std::vector<std::string> ScriptedApp::picker_titles() {
  std::lock_guard lock(mutex_);
  return picker_titles_;
}

// `input_json` goes in raw, unlike the two ids, so it must already be JSON; a test can also pass a
// malformed input on purpose.
std::string tool_arguments(const std::string& input_json, const std::string& tool_call_id,
                           const std::string& session_id) {
  return "{\"request\":{\"sessionId\":" + agent::json_string(session_id) +
         ",\"toolCallId\":" + agent::json_string(tool_call_id) + ",\"input\":" + input_json + "}}";
}

std::string read_input(const std::string& path) {
  return "{\"action\":\"read_file\",\"path\":" + agent::json_string(path) + "}";
}
std::string list_input(const std::string& path) {
  return "{\"action\":\"list_directory\",\"path\":" + agent::json_string(path) + "}";
}
std::string write_input(const std::string& path, const std::string& content) {
  return "{\"action\":\"write_file\",\"path\":" + agent::json_string(path) +
         ",\"content\":" + agent::json_string(content) + "}";
}
std::string command_input(const std::string& command) {
  return "{\"action\":\"run_command\",\"command\":" + agent::json_string(command) + "}";
}

agent::CommandReply call_tool(agent::Application& app, const agent::CallingWindow& window,
                              const std::string& arguments, std::chrono::milliseconds timeout) {
  // Shared with the callback, so a reply that arrives after the timeout still finds a live
  // promise.
  auto promise = std::make_shared<std::promise<agent::CommandReply>>();
  auto answered = promise->get_future();
  agent::desktop_local_tool(window, app, arguments, [promise](agent::CommandReply reply) {
    promise->set_value(std::move(reply));
  });
  if (answered.wait_for(timeout) != std::future_status::ready) {
    // ADD_FAILURE marks the test failed without stopping it, so the caller gets a placeholder
    // rejection to carry on with.
    ADD_FAILURE() << "no reply within " << timeout.count() << " ms";
    return agent::CommandReply::reject("<no reply>");
  }
  return answered.get();
}

agent::CommandReply call_tool(ScriptedApp& app, const std::string& arguments) {
  ScriptedWindow window;
  return call_tool(app, window, arguments);
}

// The full stop is added here, so `message` comes without one.
std::string failed(const std::string& message) {
  return "Local operation failed: " + message + ". Do not retry automatically.";
}

}  // namespace orvane::testing
