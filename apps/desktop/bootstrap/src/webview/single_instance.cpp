// Single instance over the session bus: the first process owns the bus name "<app id>.SingleInstance";
// a later one hands its argument list and working directory to it and ends. Calls are received on a
// listener thread with a main context of its own, so the callback never runs on the UI thread.
#include <unistd.h>

#include <cstring>

#include "base/fs.hpp"
#include "webview/internal/core.hpp"
#include "webview/internal/handles.hpp"

namespace orvane::webview::detail {

namespace {

constexpr guint32 kDoNotQueue = 4;
constexpr guint32 kPrimaryOwner = 1;

struct Listener {
  std::weak_ptr<Core> core;
};

std::vector<std::string> own_arguments() {
  std::vector<std::string> arguments;
  auto read = fs::read_file("/proc/self/cmdline");
  if (!read) return arguments;
  const std::string& bytes = *read;
  std::size_t start = 0;
  while (start < bytes.size()) {
    std::size_t end = bytes.find('\0', start);
    if (end == std::string::npos) end = bytes.size();
    arguments.push_back(bytes.substr(start, end - start));
    start = end + 1;
  }
  return arguments;
}

std::string own_working_directory() {
  char* path = ::getcwd(nullptr, 0);
  if (path == nullptr) return {};
  std::string text(path);
  ::free(path);
  return text;
}

void on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                    GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  if (std::strcmp(method, "Launch") != 0) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                               "unknown method");
    return;
  }
  VariantIterPtr iter;
  const gchar* working_directory = nullptr;
  g_variant_get(parameters, "(as&s)", iter.out(), &working_directory);
  std::vector<std::string> arguments;
  const gchar* argument = nullptr;
  while (g_variant_iter_loop(iter.get(), "&s", &argument)) arguments.emplace_back(argument);
  std::string directory = working_directory != nullptr ? working_directory : "";
  // Answer first: the later process should not wait for what the running one does with the call.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  auto core = static_cast<Listener*>(data)->core.lock();
  if (!core || !core->later_launch) return;
  run_guarded([&] { core->later_launch(core->app_handle(), std::move(arguments), std::move(directory)); });
}

// An object registered on the bus, unregistered when its owner ends unless kept.
class Registration {
 public:
  Registration(GDBusConnection* connection, guint id) : connection_(connection), id_(id) {}
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() {
    if (id_ != 0) g_dbus_connection_unregister_object(connection_, id_);
  }
  void keep() { id_ = 0; }

 private:
  GDBusConnection* connection_;
  guint id_;
};

const GDBusInterfaceVTable kVTable = {on_method_call, nullptr, nullptr, {nullptr}};

std::string interface_xml(const std::string& interface_name) {
  return "<node><interface name='" + interface_name +
         "'><method name='Launch'><arg type='as' name='arguments' direction='in'/>"
         "<arg type='s' name='working_directory' direction='in'/></method></interface></node>";
}

std::string object_path(const std::string& identifier) {
  std::string path = "/";
  for (char c : identifier) path += (c == '.' || c == '-') ? '/' : c;
  return path + "/SingleInstance";
}

Expected<bool> request_name(GDBusConnection* connection, const std::string& name) {
  ErrorPtr failure;
  VariantRef reply(g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                               "org.freedesktop.DBus", "RequestName",
                                               g_variant_new("(su)", name.c_str(), kDoNotQueue), G_VARIANT_TYPE("(u)"),
                                               G_DBUS_CALL_FLAGS_NONE, -1, nullptr, failure.out()));
  if (!reply) return error(std::string("the bus name could not be requested: ") + failure->message);
  guint32 result = 0;
  g_variant_get(reply.get(), "(u)", &result);
  return result == kPrimaryOwner;
}

Done hand_over(GDBusConnection* connection, const std::string& name, const std::string& path,
               const std::string& interface_name) {
  GVariantBuilder arguments;
  g_variant_builder_init(&arguments, G_VARIANT_TYPE("as"));
  for (const auto& argument : own_arguments()) g_variant_builder_add(&arguments, "s", argument.c_str());
  std::string directory = own_working_directory();
  ErrorPtr failure;
  VariantRef reply(g_dbus_connection_call_sync(connection, name.c_str(), path.c_str(), interface_name.c_str(), "Launch",
                                               g_variant_new("(ass)", &arguments, directory.c_str()), nullptr,
                                               G_DBUS_CALL_FLAGS_NO_AUTO_START, 25000, nullptr, failure.out()));
  if (!reply) return error(std::string("the running instance did not take the launch: ") + failure->message);
  return {};
}

}  // namespace

Expected<InstanceRole> claim_single_instance(const std::shared_ptr<Core>& core) {
  ObjectRef<GDBusConnection> connection(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  // Without a session bus there is no one to hand over to: every process is the first.
  if (!connection) return InstanceRole::First;

  const std::string& identifier = core->context.identifier;
  std::string name = identifier + ".SingleInstance";
  std::string interface_name = name;
  std::string path = object_path(identifier);

  ErrorPtr failure;
  NodeInfoRef node(g_dbus_node_info_new_for_xml(interface_xml(interface_name).c_str(), failure.out()));
  if (!node) return error(std::string("the single-instance interface is malformed: ") + failure->message);
  // Calls are dispatched in the main context that is the thread default at registration.
  MainContextRef listener_context(g_main_context_new());
  auto listener = std::make_unique<Listener>(Listener{core});
  g_main_context_push_thread_default(listener_context.get());
  guint id = g_dbus_connection_register_object(connection.get(), path.c_str(), node->interfaces[0], &kVTable,
                                               listener.get(), nullptr, failure.out());
  g_main_context_pop_thread_default(listener_context.get());
  if (id == 0) return error(std::string("the single-instance object could not be registered: ") + failure->message);
  // Taken back on every way out but the one that starts the listener thread.
  Registration registration(connection.get(), id);

  auto owned = request_name(connection.get(), name);
  if (!owned) return owned.error();
  if (!*owned) {
    auto handed = hand_over(connection.get(), name, path, interface_name);
    if (handed) return InstanceRole::HandedOver;
    // The running instance may just have ended and released the name; then this one is the first.
    auto retried = request_name(connection.get(), name);
    if (!retried) return retried.error();
    if (!*retried) return handed.error();
  }

  // The listener thread lives as long as the process; the registration, the listener, the connection
  // and the context stay for it.
  registration.keep();
  listener.release();
  connection.release();
  GMainContext* context = listener_context.release();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  std::thread([loop, context] {
    set_current_thread_name("single-instance");
    g_main_context_push_thread_default(context);
    g_main_loop_run(loop);
  }).detach();
  return InstanceRole::First;
}

}  // namespace orvane::webview::detail
