#pragma once
// The inside of the web-view layer: GTK and WebKit types are allowed here and nowhere outside
// src/webview/. Everything in Core marked "UI" is touched only on the UI thread.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "webview/app.hpp"
#include "webview/invoke_message.hpp"

namespace orvane::webview::detail {

// A value delivered once and waited for by one thread; later deliveries are ignored.
template <typename T>
class OneShot {
 public:
  bool set(T value) {
    std::lock_guard lock(mutex_);
    if (value_) return false;
    value_.emplace(std::move(value));
    ready_.notify_all();
    return true;
  }
  T wait() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return value_.has_value(); });
    return std::move(*value_);
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<T> value_;
};

inline WebviewError ended_error() { return error("the application has ended"); }

struct WindowRecord {
  std::uint64_t id = 0;
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  NavigationHandler on_navigation;
  NewWindowHandler on_new_window;
  RefusedNavigationHandler on_refused_navigation;
  int certificate_reloads = 0;   // consecutive reloads of pages the engine left without TLS state
  bool guard_confirmed = false;  // the page's navigation guard said it is there (since the last web process)
};

struct ReplyState {
  std::weak_ptr<Core> core;
  WebKitScriptMessageReply* reply = nullptr;  // one reference, released on the UI thread
  JSCContext* values = nullptr;               // one reference, released with the reply
  std::string command;
  std::atomic<bool> answered{false};
  ~ReplyState();
  void finish(bool ok, std::string payload);
};

struct Core : std::enable_shared_from_this<Core> {
  ~Core();  // removes the guard's directory where the loop never ran to its end
  Context context;
  std::unique_ptr<Authority> authority;
  std::map<std::string, Command, std::less<>> commands;
  std::map<std::type_index, std::shared_ptr<void>> states;
  SetupHook setup;
  bool dialogs_enabled = false;
  LaterLaunch later_launch;

  std::thread::id ui_thread;

  // The task queue: the one way in from other threads.
  std::mutex queue_mutex;
  std::deque<std::function<void()>> queue;
  bool queue_closed = false;
  guint drain_source = 0;

  // UI
  std::map<std::uint64_t, std::unique_ptr<WindowRecord>> windows;
  std::uint64_t next_window_id = 1;
  WebKitWebContext* web_context = nullptr;
  std::atomic<int> cookie_operations{0};  // started on the cookie manager and not yet answered
  GMainLoop* loop = nullptr;
  RunHandler handler;
  bool exiting = false;
  int exit_code = 0;
  std::optional<BootstrapError> setup_error;
  std::exception_ptr pending_panic;
  std::map<std::uint64_t, std::function<void()>> on_shutdown;  // fails reads still in flight
  std::uint64_t next_shutdown_id = 1;
  std::vector<GtkWidget*> dialogs;
  GObject* tray = nullptr;    // the indicator, once created
  std::string tray_icon_dir;  // the private directory of its icon file
  std::string guard_dir;      // the private directory of the navigation guard module; empty: none
  // SIGTERM, SIGINT and SIGHUP as exit requests, from the build to the end of run().
  std::vector<guint> termination_sources;

  // ---- threads and tasks
  bool on_ui_thread() const { return std::this_thread::get_id() == ui_thread; }
  bool post(std::function<void()> task);
  void drain();
  void close_queue();

  // Runs a GLib callback's body; a panic inside ends the loop and is rethrown by run().
  template <typename F>
  void guarded(F&& body) noexcept {
    try {
      body();
    } catch (const PanicUnwind&) {
      stop_for_panic(std::current_exception());
    } catch (...) {
      handle_escaped_exception();
      stop_for_panic(std::make_exception_ptr(PanicUnwind{}));
    }
  }
  void stop_for_panic(std::exception_ptr panic);

  // Runs `operation` on the UI thread and waits for the value it delivers into the slot. On the UI
  // thread itself only operations that deliver at once may be read this way.
  template <typename T>
  Expected<T> read(std::function<void(std::shared_ptr<OneShot<Expected<T>>>)> operation);
  // Runs `operation` on the UI thread: now when called there, else handed over in order.
  Done request(std::function<Done()> operation);

  std::uint64_t on_shutdown_add(std::function<void()> fail);
  void on_shutdown_remove(std::uint64_t id);

  // ---- run events (UI)
  bool deliver(RunEvent::Kind kind, std::optional<int> code, const std::string& label);
  void request_exit(std::optional<int> code);
  void begin_exit(int code);
  void window_gone(std::uint64_t id);

  // ---- windows (UI)
  WindowRecord* find_window(std::uint64_t id);
  WindowRecord* find_window(std::string_view label);
  Expected<Window> create_window(WindowOptions options);
  Window handle_for(const WindowRecord& record) { return Window(shared_from_this(), record.id, record.label); }
  AppHandle app_handle() { return AppHandle(shared_from_this()); }

  // ---- page calls (UI)
  void on_script_message(WindowRecord& record, JSCValue* message, WebKitScriptMessageReply* reply);

  // ---- dialogs (UI)
  void open_message(const MessageDialog& dialog, std::function<void(DialogAnswer)> on_answer,
                    const std::optional<ButtonLabels>& labels = std::nullopt);
  void open_folder_picker(const std::string& title, std::function<void(std::optional<PickedFolder>)> on_answer);

  // ---- the tray (UI)
  Done create_tray(TrayOptions options);
  void remove_tray();

  // ---- cookies (UI): each operation handed to the cookie manager, until its answer has come
  void cookie_operation_started() { ++cookie_operations; }
  void cookie_operation_answered() { --cookie_operations; }
  bool wait_for_cookie_answers(std::chrono::milliseconds budget);

  // ---- set-up pieces
  void take_termination_signals();
  void release_termination_signals();  // the signals have their default effect again
  Done create_web_context();
  void shutdown_ui();
};

template <typename T>
Expected<T> Core::read(std::function<void(std::shared_ptr<OneShot<Expected<T>>>)> operation) {
  auto slot = std::make_shared<OneShot<Expected<T>>>();
  if (on_ui_thread()) {
    operation(slot);
    return slot->wait();
  }
  // The guard answers for a task that the queue drops without running it. An operation that
  // answers later registers itself with on_shutdown_add so that an ending loop answers for it.
  struct DropGuard {
    std::shared_ptr<OneShot<Expected<T>>> slot;
    bool ran = false;
    ~DropGuard() {
      if (!ran) slot->set(ended_error());
    }
  };
  auto guard = std::make_shared<DropGuard>();
  guard->slot = slot;
  if (!post([operation = std::move(operation), guard] {
        guard->ran = true;
        operation(guard->slot);
      })) {
    return ended_error();
  }
  guard.reset();
  return slot->wait();
}

// The scripts of the invoke bridge.
std::string invoke_world_script();
std::string invoke_page_script();
inline constexpr const char* kInvokeWorld = "orvane-webview";
inline constexpr const char* kInvokeHandler = "orvane_ipc";

// Single instance over the session bus.
enum class InstanceRole { First, HandedOver };
Expected<InstanceRole> claim_single_instance(const std::shared_ptr<Core>& core);

}  // namespace orvane::webview::detail
