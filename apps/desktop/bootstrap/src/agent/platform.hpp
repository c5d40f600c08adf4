#pragma once
// What the local tools need from the application around them, as narrow interfaces free of any
// toolkit type: the calling window, the application (local data directory, message dialog, folder
// picker, managed state, blocking pool), and the one command the page bridge calls.
//
// The web-view layer implements these over GTK and WebKit; the tests implement them with scripted
// answers. Threading rules are stated on each member.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/basic_result.hpp"
#include "webview/dialog.hpp"

namespace orvane::agent {

class LocalMachineState;

// The text of a failure, as it is handed on unchanged (to the page or into an outcome).
struct ErrorText {
  std::string text;
};

// A value of T or an error text.
template <typename T>
using TextResult = BasicResult<T, ErrorText>;

// ---- The calling window ------------------------------------------------------------------------

// The window whose top-level page made a command call. Used only during the command's synchronous
// part (before `desktop_local_tool` returns), on the thread that called the command.
class CallingWindow {
 public:
  virtual ~CallingWindow() = default;
  // The window's label ("agent", "onboarding").
  virtual std::string label() const = 0;
  // The web view's current URL as text; the layer's error display text when it cannot give one.
  virtual TextResult<std::string> current_url() const = 0;
};

// ---- Dialogs -----------------------------------------------------------------------------------

// The dialog and picker values are the web-view layer's own (GTK-free) ones.
using webview::DialogAnswer;
using webview::DialogButtons;
using webview::DialogKind;
using webview::MessageDialog;
using webview::PickedFolder;

// ---- The blocking pool -------------------------------------------------------------------------

// Runs blocking jobs off the UI thread. `finished` runs on the job's thread right after it:
// `completed` is true when `job` returned, false when it panicked (or was dropped unstarted).
// Jobs never wait for each other in the pool: a job submitted while every thread is busy gets a
// thread of its own. agent::ThreadPool (agent/blocking_pool.hpp) is the implementation.
class BlockingPool {
 public:
  virtual ~BlockingPool() = default;
  virtual void spawn(std::function<void()> job, std::function<void(bool completed)> finished) = 0;
};

// ---- The application ---------------------------------------------------------------------------

// The application as the local tools see it. Lives until the process ends; every member may be
// called from any thread except where it says otherwise.
class Application {
 public:
  virtual ~Application() = default;

  // The per-user local data directory of the application (XDG data home, else ~/.local/share,
  // followed by the application identifier); the layer's error display text when it has none.
  virtual TextResult<std::filesystem::path> local_data_dir() const = 0;

  // Shows a message dialog on the UI thread and waits for the answer. Called from worker threads
  // only (never from the UI thread, which must stay free to run the dialog).
  virtual DialogAnswer show_message(const MessageDialog& dialog) = 0;

  // Shows the native folder picker on the UI thread (this title, no starting directory, no
  // filters) and waits; nothing when the user cancelled. Worker threads only.
  virtual std::optional<PickedFolder> pick_folder(const std::string& title) = 0;

  // The managed agent::LocalMachineState registered at launch; null when none was registered.
  virtual LocalMachineState* local_machine_state() = 0;

  // The pool on which commands run their blocking part.
  virtual BlockingPool& blocking_pool() = 0;
};

// ---- The command -------------------------------------------------------------------------------

// The answer to a page call: resolve the page's promise with `text`, or reject it with `text`.
struct CommandReply {
  bool resolved = false;
  std::string text;

  static CommandReply resolve(std::string text) { return {true, std::move(text)}; }
  static CommandReply reject(std::string text) { return {false, std::move(text)}; }
  bool operator==(const CommandReply&) const = default;
};

using ReplyFn = std::function<void(CommandReply)>;

// The text that rejects a call whose argument `key` of `command` is missing or malformed; the
// layer uses the same form for its own commands.
std::string invalid_argument_text(std::string_view command, std::string_view key, std::string_view error);

// The command `desktop_local_tool`. `arguments_json` is the page call's argument object as JSON
// text (it holds the key "request"). The checks run at once on the calling thread (they read the
// window's label and current URL); the operation then runs on the application's blocking pool.
// `reply` is called exactly once: on the calling thread for a refusal before the operation starts,
// else on a pool thread; the layer hands the answer to the page on the UI thread itself.
void desktop_local_tool(const CallingWindow& window, Application& app, std::string_view arguments_json, ReplyFn reply);

}  // namespace orvane::agent
