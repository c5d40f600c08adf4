// The application object: builder, event loop, run events, the UI-thread task queue and the handles.
#include <glib-unix.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>

#include "base/home.hpp"
#include "base/remove_tree.hpp"
#include "webview/internal/core.hpp"
#include "webview/internal/handles.hpp"

namespace orvane::webview {

namespace detail {

namespace {

// How long the end of the loop waits for the answers to cookie operations (they take milliseconds).
constexpr std::chrono::milliseconds kCookieAnswerBudget{2000};

}  // namespace

// ---- the task queue -------------------------------------------------------------------------------

namespace {

// Runs once per scheduling: drain clears drain_source itself, and the return value makes GLib drop
// the source.
gboolean drain_callback(gpointer data) {
  static_cast<Core*>(data)->drain();
  return G_SOURCE_REMOVE;
}

}  // namespace

// Any number of waiting tasks share one GLib source, since a new one is added only when
// drain_source is 0. A false result means the queue is closed and the task will not run. The
// source holds a bare pointer to this object, so close_queue has to remove it before the object
// goes away.
bool Core::post(std::function<void()> task) {
  std::lock_guard lock(queue_mutex);
  if (queue_closed) return false;
  queue.push_back(std::move(task));
  if (drain_source == 0) drain_source = g_idle_add_full(G_PRIORITY_DEFAULT, drain_callback, this, nullptr);
  return true;
}

void Core::drain() {
  std::deque<std::function<void()>> batch;
  {
    // The lock covers only the swap, so a task may call post without deadlock. Because
    // drain_source is already 0 by then, such a task gets a new source and runs in a later turn of
    // the loop.
    std::lock_guard lock(queue_mutex);
    batch.swap(queue);
    drain_source = 0;
  }
  for (auto& task : batch) {
    // After a panic the remaining tasks are not run; they are destroyed with the batch.
    if (pending_panic) break;
    guarded([&] { task(); });
    // Frees the task's captures right after it ran instead of holding them until the whole batch
    // is done.
    task = nullptr;
  }
}

void Core::close_queue() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(queue_mutex);
    queue_closed = true;
    // A nonzero id is a source that drain has not yet taken up, so it is still there to remove.
    if (drain_source != 0) g_source_remove(drain_source);
    drain_source = 0;
    dropped.swap(queue);
  }
  // Dropping the tasks outside the lock answers the reads that were waiting for them.
  dropped.clear();
}

void Core::stop_for_panic(std::exception_ptr panic) {
  // The first panic is kept, because later ones are often only its consequences. No Exit event is
  // delivered on this path, and setting exiting turns later exit requests into no-ops.
  if (!pending_panic) pending_panic = std::move(panic);
  exiting = true;
  if (loop != nullptr) g_main_loop_quit(loop);
}

Done Core::request(std::function<Done()> operation) {
  // On the UI thread the caller gets the operation's real result. From another thread success
  // means only that the operation was queued, and its own result is discarded.
  if (on_ui_thread()) return operation();
  if (!post([operation = std::move(operation)] { (void)operation(); })) return ended_error();
  return {};
}

// The callback runs in shutdown_ui unless the returned id is removed first, so whoever completes
// normally should call on_shutdown_remove.
std::uint64_t Core::on_shutdown_add(std::function<void()> fail) {
  std::uint64_t id = next_shutdown_id++;
  on_shutdown.emplace(id, std::move(fail));
  return id;
}

void Core::on_shutdown_remove(std::uint64_t id) { on_shutdown.erase(id); }

// ---- run events -----------------------------------------------------------------------------------

bool Core::deliver(RunEvent::Kind kind, std::optional<int> code, const std::string& label) {
  // The event receives the address of this local, so a handler may prevent something only during
  // its call. With no handler, nothing is prevented.
  bool prevented = false;
  if (handler) {
    RunEvent event(kind, code, label, &prevented);
    handler(app_handle(), event);
  }
  return prevented;
}

void Core::request_exit(std::optional<int> code) {
  if (exiting) return;
  // A handler that prevents the request leaves the application running, even with no window open.
  // A request without a code ends with exit code 0.
  if (deliver(RunEvent::Kind::ExitRequested, code, {})) return;
  begin_exit(code.value_or(0));
}

void Core::begin_exit(int code) {
  if (exiting) return;
  // Set before the Exit event goes out, so a handler that asks to exit again changes neither the
  // code nor the order. Exit cannot be prevented: the result of deliver is ignored.
  exiting = true;
  exit_code = code;
  deliver(RunEvent::Kind::Exit, std::nullopt, {});
  if (loop != nullptr) g_main_loop_quit(loop);
}

void Core::window_gone(std::uint64_t id) {
  windows.erase(id);
  if (exiting) return;
  // The last window went away: an exit request without a code, once the current event is done.
  post([core = shared_from_this()] {
    if (core->windows.empty()) core->request_exit(std::nullopt);
  });
}

bool Core::wait_for_cookie_answers(std::chrono::milliseconds budget) {
  bool expired = false;
  guint timer = g_timeout_add(
      static_cast<guint>(budget.count()),
      [](gpointer flag) {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &expired);
  while (cookie_operations > 0 && !expired) g_main_context_iteration(nullptr, TRUE);
  if (!expired) g_source_remove(timer);
  return cookie_operations == 0;
}

void Core::shutdown_ui() {
  close_queue();
  for (auto& dialog : dialogs) gtk_widget_destroy(dialog);
  dialogs.clear();
  remove_tray();
  // Windows go without run events: the loop has ended.
  while (!windows.empty()) {
    auto it = windows.begin();
    GtkWidget* window = it->second->window;
    windows.erase(it);
    gtk_widget_destroy(window);
  }
  auto failing = std::move(on_shutdown);
  on_shutdown.clear();
  for (auto& [id, fail] : failing) fail();
  // The network process answers cookie operations through the cookie manager of this context, and
  // an answer that comes once the context is freed reaches freed memory: the context goes once
  // each has been answered. Should one never come, it stays for the rest of the process.
  if (web_context != nullptr && wait_for_cookie_answers(kCookieAnswerBudget)) g_object_unref(web_context);
  web_context = nullptr;
  if (!guard_dir.empty()) (void)fs::remove_tree(guard_dir);
  guard_dir.clear();
  if (loop != nullptr) g_main_loop_unref(loop);
  loop = nullptr;
  handler = nullptr;
}

namespace {

// A termination signal (the session ending, the terminal going, an interrupt) asks the loop to end
// with code 0, so that the run ends through its Exit event like any other.
gboolean termination_callback(gpointer data) {
  auto* core = static_cast<Core*>(data);
  core->guarded([&] { core->request_exit(0); });
  return G_SOURCE_CONTINUE;
}

}  // namespace

void Core::take_termination_signals() {
  if (!termination_sources.empty()) return;
  sigset_t signals;
  sigemptyset(&signals);
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    termination_sources.push_back(g_unix_signal_add(signal, termination_callback, this));
    sigaddset(&signals, signal);
  }
  // GLib's handlers are in place: what the caller held back (and any signal still to come) now
  // reaches them, and is dispatched once the loop turns.
  pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
}

void Core::release_termination_signals() {
  for (guint source : termination_sources) g_source_remove(source);
  termination_sources.clear();
}

// Guarantees that a command gets an answer even if its task is dropped unrun, as close_queue does.
// The exchange lets only one party answer, so a reply already given is not followed by this error.
ReplyState::~ReplyState() {
  if (!answered.exchange(true)) finish(false, "command " + command + " ended without an answer");
}

}  // namespace detail

using detail::Core;

// ---- app-local URLs -------------------------------------------------------------------------------

std::string app_local_url(std::string_view path) {
  // The path is appended unchanged, so it must bring its own leading slash.
  return std::string(kAppLocalScheme) + "://localhost" + std::string(path);
}

std::string app_local_http_url(std::string_view path) {
  return "http://" + std::string(kAppLocalScheme) + ".localhost" + std::string(path);
}

// ---- arguments ------------------------------------------------------------------------------------

Argument Argument::text(std::string name) {
  // An empty result accepts the value; a string is the reason for refusing it.
  return Argument{std::move(name), [](const nlohmann::json& value) -> std::optional<std::string> {
                    if (value.is_string()) return std::nullopt;
                    return std::string("expected a string");
                  }};
}

Argument Argument::object(std::string name) {
  return Argument{std::move(name), [](const nlohmann::json& value) -> std::optional<std::string> {
                    if (value.is_object()) return std::nullopt;
                    return std::string("expected an object");
                  }};
}

// ---- handles --------------------------------------------------------------------------------------

bool AppHandle::post_to_ui(std::function<void()> task) const { return core_->post(std::move(task)); }

bool AppHandle::is_ui_thread() const { return core_->on_ui_thread(); }

bool AppHandle::exit(int code) const {
  // Posted even from the UI thread, so the run handler is not entered from inside the caller. True
  // means the request was queued; the handler may still prevent the exit.
  return core_->post([core = core_, code] { core->request_exit(code); });
}

std::optional<Window> AppHandle::window(std::string_view label) const {
  // Copied because the task owns its label and must not depend on the caller's view.
  std::string wanted(label);
  auto found = core_->read<std::optional<Window>>([core = core_, wanted](auto slot) {
    detail::WindowRecord* record = core->find_window(wanted);
    slot->set(record != nullptr ? std::optional<Window>(core->handle_for(*record)) : std::nullopt);
  });
  // An unanswered read and an unknown label look the same to the caller: both give no window.
  if (!found) return std::nullopt;
  return std::move(found).value();
}

Expected<Window> AppHandle::create_window(WindowOptions options) const {
  if (!core_->on_ui_thread()) return error("windows are built on the UI thread");
  return core_->create_window(std::move(options));
}

Done AppHandle::create_tray(TrayOptions options) const {
  if (!core_->on_ui_thread()) return error("the tray is created on the UI thread");
  return core_->create_tray(std::move(options));
}

Done AppHandle::add_capability(Capability capability) const { return core_->authority->add(std::move(capability)); }

// Looks up by exact type, so asking for a base class of a managed object panics. The pointer does
// not own the state; the core's map does, and the caller must not delete it.
void* AppHandle::state_pointer(std::type_index type) const {
  auto it = core_->states.find(type);
  if (it == core_->states.end()) panic(std::string("no managed state of type ") + type.name());
  return it->second.get();
}

Expected<std::filesystem::path> AppHandle::local_data_dir() const {
  std::filesystem::path base;
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // Only an absolute path counts; an unset, empty or relative XDG_DATA_HOME falls back to the home
  // directory. With home "/home/u" and identifier "org.example.app" the result is
  // "/home/u/.local/share/org.example.app". The directory is not created here.
  if (xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else {
    auto home = home_directory();
    if (!home) return error("the local data directory is unknown: no home directory");
    base = *home / ".local" / "share";
  }
  return base / core_->context.identifier;
}

const Context& AppHandle::context() const { return core_->context; }

// ---- the builder ----------------------------------------------------------------------------------

struct Builder::Parts {
  std::optional<LaterLaunch> later_launch;
  bool dialogs = false;
  std::map<std::type_index, std::shared_ptr<void>> states;
  std::vector<Command> commands;
  SetupHook setup;
};

Builder::Builder() : parts_(std::make_unique<Parts>()) {}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;

Builder& Builder::single_instance(LaterLaunch later_launch) {
  parts_->later_launch = std::move(later_launch);
  return *this;
}

Builder& Builder::dialogs() {
  parts_->dialogs = true;
  return *this;
}

Builder& Builder::manage_pointer(std::type_index type, std::shared_ptr<void> state) {
  // A second state of the same type replaces the first, whereas a repeated command name makes
  // build fail.
  parts_->states[type] = std::move(state);
  return *this;
}

Builder& Builder::command(Command command) {
  parts_->commands.push_back(std::move(command));
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  parts_->setup = std::move(hook);
  return *this;
}

namespace {

// The window manager is handed every icon of the list in one property, and GDK leaves out the icons
// that no longer fit in it (a 512-pixel one never does): the icon goes at the sizes desktops show,
// smallest first, so that only the largest can be left out.
detail::ObjectList window_icon_sizes(GdkPixbuf* source) {
  constexpr int kSizes[] = {16, 32, 48, 64, 128, 256};
  int width = gdk_pixbuf_get_width(source);
  int height = gdk_pixbuf_get_height(source);
  int longer = std::max(width, height);
  GList* list = nullptr;
  for (int size : kSizes) {
    // Scales the longer side to the wanted size and keeps the proportions: 512x256 at 16 gives
    // 16x8. The lower bound matters for narrow images, since 512x10 at 16 would round down to a
    // height of 0.
    int w = std::max(1, width * size / longer);
    int h = std::max(1, height * size / longer);
    list = g_list_append(list, gdk_pixbuf_scale_simple(source, w, h, GDK_INTERP_BILINEAR));
  }
  return detail::ObjectList(list);
}

}  // namespace

Expected<std::variant<Application, HandedOver>> Builder::build(Context context) {
  auto core = std::make_shared<Core>();
  core->ui_thread = std::this_thread::get_id();
  core->take_termination_signals();
  core->authority = std::make_unique<Authority>(context.manifest, std::string(kAppLocalScheme));
  core->context = std::move(context);
  for (auto& command : parts_->commands) {
    std::string name = command.name;
    if (!core->commands.emplace(name, std::move(command)).second)
      return error("the command " + name + " is registered twice");
  }
  core->states = std::move(parts_->states);
  core->setup = std::move(parts_->setup);
  core->dialogs_enabled = parts_->dialogs;

  // A later process needs no display: it only hands its arguments over.
  if (parts_->later_launch) {
    core->later_launch = std::move(*parts_->later_launch);
    auto role = detail::claim_single_instance(core);
    if (!role) return role.error();
    if (*role == detail::InstanceRole::HandedOver) return std::variant<Application, HandedOver>(HandedOver{});
  }

  if (!gtk_init_check(nullptr, nullptr)) return error("GTK could not be initialised: no display");
  g_set_prgname(core->context.package.package_name.c_str());
  g_set_application_name(core->context.product_name.c_str());
  const Icon& icon = core->context.icon;
  if (!icon.rgba.empty()) {
    if (icon.width <= 0 || icon.height <= 0 ||
        icon.rgba.size() != static_cast<std::size_t>(icon.width) * static_cast<std::size_t>(icon.height) * 4) {
      return error("the window icon is not a whole RGBA image");
    }
    detail::ObjectRef<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_data(reinterpret_cast<const guchar*>(icon.rgba.data()),
                                                                 GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height,
                                                                 icon.width * 4, nullptr, nullptr));
    gtk_window_set_default_icon_list(window_icon_sizes(pixbuf.get()).get());
  }
  if (auto made = core->create_web_context(); !made) return made.error();
  return std::variant<Application, HandedOver>(Application(core));
}

// ---- the loop -------------------------------------------------------------------------------------

namespace {

gboolean start_callback(gpointer data) {
  auto* core = static_cast<Core*>(data);
  // An exit that came first (a signal during the build) leaves nothing to set up.
  if (core->exiting) return G_SOURCE_REMOVE;
  core->guarded([&] {
    if (core->setup) {
      Status status = core->setup(core->app_handle());
      if (!status) {
        core->setup_error = std::move(status).error();
        core->begin_exit(1);
        return;
      }
    }
    if (!core->exiting) core->deliver(RunEvent::Kind::Ready, std::nullopt, {});
  });
  return G_SOURCE_REMOVE;
}

}  // namespace

RunOutcome Application::run(RunHandler handler) {
  Core& core = *core_;
  if (!core.on_ui_thread()) panic("the application must run on the thread that built it");
  if (core.loop != nullptr) panic("the application runs once");
  core.handler = std::move(handler);
  core.loop = g_main_loop_new(nullptr, FALSE);
  // The signal sources run at the default priority, before this one: a signal that came during the
  // build ends the run at the loop's first turn, before the setup.
  g_idle_add_full(G_PRIORITY_HIGH_IDLE, start_callback, &core, nullptr);
  g_main_loop_run(core.loop);
  std::exception_ptr panic_to_rethrow = core.pending_panic;
  core.shutdown_ui();
  // Let WebKit finish tearing the views down before the process goes on. A signal meanwhile finds
  // the exit under way and changes nothing.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  // From here on a signal has its default effect again.
  core.release_termination_signals();
  if (panic_to_rethrow) std::rethrow_exception(panic_to_rethrow);
  RunOutcome outcome;
  outcome.exit_code = core.exit_code;
  outcome.setup_error = std::move(core.setup_error);
  return outcome;
}

}  // namespace orvane::webview
