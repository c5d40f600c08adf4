#pragma once
// The web-view application: a builder that takes the plug-ins, managed state, commands and setup
// hook; the application, whose event loop runs on the thread that calls run() (the UI thread); and
// the handles through which everything else reaches it.
//
// Threading rule: windows, cookies and dialogs live on the UI thread. Every handle may be used from
// any thread: on the UI thread a call takes effect at once; from another thread it goes through
// post_to_ui(), and reads (a window's URL, its cookies, a dialog's answer) wait for the UI thread's
// answer, while requests (show, hide, navigate, ...) are handed over in order and not awaited.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/panic.hpp"
#include "webview/capability.hpp"
#include "webview/context.hpp"
#include "webview/cookie.hpp"
#include "webview/dialog.hpp"
#include "webview/expected.hpp"

namespace orvane::webview {

namespace detail {
struct Core;
struct ReplyState;
}  // namespace detail

// ---- The app-local origin -------------------------------------------------------------------------

// The custom scheme under which the embedded assets are served: "orvane://localhost/...".
inline constexpr std::string_view kAppLocalScheme = "orvane";
std::string app_local_url(std::string_view path);
// The same page in the origin's http form ("http://orvane.localhost/..."), the form engines without
// custom schemes use. This layer serves only the custom-scheme form.
std::string app_local_http_url(std::string_view path);

// ---- Values ---------------------------------------------------------------------------------------

enum class Theme { Light, Dark };

// Whether a navigation to `url` may go on in the window's top frame: true lets it. Asked before any
// request for it leaves, about every navigation (each redirect hop too); the engine does not say at
// that point which frame navigates, so frames' navigations are asked about as well: it only answers
// and acts on nothing. A frame's navigation loads in place whatever the answer, except one to a
// scheme other than http, https, data, blob or about, which is dropped silently. Where the engine's
// web processes run without the layer's navigation guard, every navigation it refuses is cancelled,
// a frame's too.
using NavigationHandler = std::function<bool(const std::string& url)>;
// Told of a navigation of the window's top frame that the navigation handler refused and that was
// cancelled before any request for it was sent; never of a frame's. Without the navigation guard
// only of an http or https navigation the user made (a frame's cannot be told apart then), and of
// nothing else.
using RefusedNavigationHandler = std::function<void(const std::string& url)>;
// Told of a page's request for a new window. The layer never opens one.
using NewWindowHandler = std::function<void(const std::string& url)>;

struct WindowOptions {
  std::string label;  // unique among the open windows
  std::string title;
  std::string url;  // the first page
  int width = 800;  // inner size, logical pixels
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  bool visible = true;
  bool centered = false;
  bool decorations = true;
  bool resizable = true;
  // Light or dark for the toolkit's widgets (GTK 3 knows the preference only process-wide, so the
  // last window built with a theme sets it); none follows the desktop.
  std::optional<Theme> theme;
  // Run at the start of every document of the top-level frame, before the page's own scripts.
  std::vector<std::string> init_scripts;
  NavigationHandler on_navigation;  // none: every navigation goes on
  RefusedNavigationHandler on_refused_navigation;
  NewWindowHandler on_new_window;
};

// Two buttons with texts of the caller's own, taken as they stand: the affirmative one (the
// default, answered Ok) and the dismissing one (answered Cancel).
struct ButtonLabels {
  std::string ok;
  std::string cancel;
};

class AppHandle;

// ---- The tray -------------------------------------------------------------------------------------

// One entry of the tray menu; a separator has no id and no text.
struct TrayMenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
  bool separator = false;
};

struct TrayOptions {
  std::string id;                  // the indicator's id on the bus
  std::string tooltip;             // given to the indicator as its icon's description
  std::vector<TrayMenuItem> menu;  // top to bottom; shown on a left click too
  // Told of the chosen item's id, on the UI thread.
  std::function<void(const std::string& item_id)> on_menu;
};

// Whether a status-notifier indicator library can be loaded: it is opened by name at run time (the
// program has no link-time dependency on it) and closed again at once.
bool tray_library_available();

// ---- Windows --------------------------------------------------------------------------------------

// A handle to one window; it stays bound to that window (a later window with the same label is
// another window). Calls on a window that is gone fail.
class Window {
 public:
  const std::string& label() const { return label_; }

  Expected<std::string> url() const;  // the current URL of its page
  Done show() const;
  Done hide() const;
  Done focus() const;    // raise and take the keyboard focus
  Done destroy() const;  // gone at once, without a close request
  Done navigate(const std::string& url) const;
  Done eval(const std::string& script) const;  // run in the top-level page; the result is dropped

  // The cookies the window's store would send to `url`. Waits for the UI thread, so it must be
  // called from another thread.
  Expected<std::vector<Cookie>> cookies(const std::string& url) const;
  // The same without waiting, from any thread (the UI thread included): `done` runs on the UI
  // thread with the answer. false when the request cannot be handed over (`done` is not called).
  bool cookies_then(const std::string& url, std::function<void(Expected<std::vector<Cookie>>)> done) const;
  Done set_cookie(const Cookie& cookie) const;
  Done delete_cookie(const Cookie& cookie) const;

 private:
  friend struct detail::Core;
  Window(std::shared_ptr<detail::Core> core, std::uint64_t id, std::string label)
      : core_(std::move(core)), id_(id), label_(std::move(label)) {}
  std::shared_ptr<detail::Core> core_;
  std::uint64_t id_ = 0;
  std::string label_;
};

// Hands `url` to the desktop's default handler without waiting; false when that cannot be
// started. Any thread.
bool open_with_default_handler(const std::string& url);

// ---- Commands -------------------------------------------------------------------------------------

// The answer to one page call; the first resolve or reject counts. Usable from any thread. A reply
// that is dropped unanswered rejects the call.
class Reply {
 public:
  void resolve(nlohmann::json value = nullptr) const;
  void reject(std::string text) const;

 private:
  friend struct detail::Core;
  explicit Reply(std::shared_ptr<detail::ReplyState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ReplyState> state_;
};

struct Invocation;

enum class CommandKind {
  Sync,   // runs on the UI thread
  Async,  // runs on a thread of its own, which may block
};

// A named argument that the page must pass. `check` gives an error text for a value it refuses.
struct Argument {
  std::string name;
  std::function<std::optional<std::string>(const nlohmann::json&)> check;

  static Argument text(std::string name);
  static Argument object(std::string name);
};

struct Command {
  std::string name;
  CommandKind kind = CommandKind::Sync;
  std::vector<Argument> arguments;
  std::function<void(const Invocation&)> body;
};

// ---- Run events -----------------------------------------------------------------------------------

class RunEvent {
 public:
  enum class Kind {
    Ready,                 // the setup hook has run; the loop goes on
    ExitRequested,         // someone asked to end the loop; `exit_code` when it was given
    WindowCloseRequested,  // the user asked to close the window `window_label`
    Exit,                  // the loop is about to end
  };
  Kind kind;
  std::optional<int> exit_code;
  std::string window_label;

  // Refuses an exit request or a window close.
  void prevent() const {
    if (prevented_ != nullptr) *prevented_ = true;
  }

  RunEvent(Kind k, std::optional<int> code, std::string label, bool* prevented)
      : kind(k), exit_code(code), window_label(std::move(label)), prevented_(prevented) {}

 private:
  bool* prevented_;
};

// ---- The application ------------------------------------------------------------------------------

class AppHandle {
 public:
  // The one door from other threads: runs `task` on the UI thread, after the tasks posted before it.
  // false when the application no longer runs tasks (the task is dropped).
  bool post_to_ui(std::function<void()> task) const;
  bool is_ui_thread() const;

  // Asks the application to end with `code` (an exit request with that code).
  bool exit(int code) const;

  std::optional<Window> window(std::string_view label) const;
  // Builds a window; on the UI thread only.
  Expected<Window> create_window(WindowOptions options) const;

  // Creates the tray icon (the context's icon) with its menu; on the UI thread only. The indicator
  // library is loaded by name; the icon lives until the application ends.
  Done create_tray(TrayOptions options) const;

  // Adds a run-time capability (see Authority::add); any thread.
  Done add_capability(Capability capability) const;

  // The managed state of type T; its absence is a programming error (panic).
  template <typename T>
  T& state() const {
    return *static_cast<T*>(state_pointer(std::type_index(typeid(T))));
  }

  // The application's per-user data directory: the XDG data home (else .local/share under the
  // home directory) followed by the application identifier.
  Expected<std::filesystem::path> local_data_dir() const;

  // Shows a message dialog without waiting; `on_answer` (if any) runs on the UI thread.
  Done show_message(MessageDialog dialog, std::function<void(DialogAnswer)> on_answer = {}) const;
  // The same with two labelled buttons in place of the dialog's own.
  Done show_message(MessageDialog dialog, ButtonLabels labels, std::function<void(DialogAnswer)> on_answer) const;
  // Shows a message dialog and waits for the answer; not on the UI thread.
  Expected<DialogAnswer> ask(MessageDialog dialog) const;
  // The native folder picker (no starting folder, no filters); waits; not on the UI thread.
  // None when the user cancelled.
  Expected<std::optional<PickedFolder>> pick_folder(std::string title) const;

  const Context& context() const;

 private:
  friend struct detail::Core;
  friend class Application;
  explicit AppHandle(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}
  void* state_pointer(std::type_index type) const;
  std::shared_ptr<detail::Core> core_;
};

struct Invocation {
  AppHandle app;
  Window window;  // the calling window
  std::string command;
  nlohmann::json args;  // an object holding at least the command's arguments
  Reply reply;
};

using SetupHook = std::function<Status(const AppHandle&)>;
using RunHandler = std::function<void(const AppHandle&, const RunEvent&)>;
// A later process's full argument list (program path first) and working directory; called on the
// single-instance listener thread, never on the UI thread.
using LaterLaunch =
    std::function<void(const AppHandle&, std::vector<std::string> arguments, std::string working_directory)>;

struct RunOutcome {
  int exit_code = 0;
  std::optional<BootstrapError> setup_error;  // the setup hook failed; the loop did not go on
};

class Application {
 public:
  // Runs the event loop on this thread until the application exits. Once only. From the build on,
  // SIGTERM, SIGINT and SIGHUP are each an exit request with code 0; one that came before the loop
  // ran is taken at its first turn, before the setup hook.
  RunOutcome run(RunHandler handler);
  AppHandle handle() const { return AppHandle(core_); }

 private:
  friend class Builder;
  explicit Application(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::Core> core_;
};

// A later process that handed its arguments to the instance already running; it should end with 0.
struct HandedOver {};

class Builder {
 public:
  Builder();
  ~Builder();
  Builder(Builder&&) noexcept;
  Builder& operator=(Builder&&) noexcept;

  // One instance per session bus: a later process hands its arguments to `later_launch`.
  Builder& single_instance(LaterLaunch later_launch);
  // Message dialogs and the folder picker.
  Builder& dialogs();
  template <typename T>
  Builder& manage(std::shared_ptr<T> state) {
    return manage_pointer(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(state)));
  }
  Builder& command(Command command);
  // Runs once on the UI thread when the loop is ready, before the Ready event.
  Builder& setup(SetupHook hook);

  // Builds the application on the calling thread, which must then call run(). It first takes over
  // SIGTERM, SIGINT and SIGHUP (see Application::run) and lets them through on this thread, so a
  // caller may hold them blocked until then.
  Expected<std::variant<Application, HandedOver>> build(Context context);

 private:
  Builder& manage_pointer(std::type_index type, std::shared_ptr<void> state);
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace orvane::webview
