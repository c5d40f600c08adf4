// Stand-in status-notifier watcher for tray tests: owns org.kde.StatusNotifierWatcher on the session
// bus, says a host is registered, and records each item that registers itself.
//   status-notifier-watcher LOG
// LOG receives "ready" once the name is owned, then "registered <sender> <argument>" per item.
#include <gio/gio.h>

#include <cstdio>
#include <string>

namespace {

// Set once in main before the first log_line call; the D-Bus callbacks then write through it.
std::string log_path;

// The file is opened in append mode and closed again for each line, so a test polling the log sees
// a line as soon as it is written. If the file can't be opened, the line is dropped silently.
void log_line(const std::string& line) {
  if (FILE* f = std::fopen(log_path.c_str(), "a")) {
    std::fputs((line + "\n").c_str(), f);
    std::fclose(f);
  }
}

constexpr const char* kInterface = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)xml";

// Owns g_strdup copies of the registered entries; main creates it with g_free before the object is
// exported, because on_get reads its length.
GPtrArray* items = nullptr;

void on_call(GDBusConnection* connection, const gchar* sender, const gchar*, const gchar*, const gchar* method,
             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
  // "&s" borrows the string from `parameters`, so it must not be freed here. Both methods in
  // kInterface take a single string, so one unpacking serves both.
  const gchar* argument = nullptr;
  g_variant_get(parameters, "(&s)", &argument);
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
    // The entry joins sender and argument: ":1.42" and "/StatusNotifierItem" give
    // ":1.42/StatusNotifierItem". The log line keeps them apart with a space.
    std::string entry = std::string(sender) + std::string(argument);
    g_ptr_array_add(items, g_strdup(entry.c_str()));
    log_line(std::string("registered ") + sender + " " + argument);
    g_dbus_connection_emit_signal(connection, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                  "StatusNotifierItemRegistered", g_variant_new("(s)", entry.c_str()), nullptr);
  }
  // Registering a host lands here directly: it gets an empty reply and changes nothing.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                 gpointer) {
  if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  // The one readable property left is RegisteredStatusNotifierItems, built afresh from `items` at
  // each read.
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
  for (guint i = 0; i < items->len; ++i) g_variant_builder_add(&builder, "s", g_ptr_array_index(items, i));
  return g_variant_builder_end(&builder);
}

const GDBusInterfaceVTable kVTable = {on_call, on_get, nullptr, {nullptr}};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  log_path = argv[1];
  items = g_ptr_array_new_with_free_func(g_free);
  GError* failure = nullptr;
  GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &failure);
  if (connection == nullptr) return 3;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterface, nullptr);
  // Exported before the name is requested, so a client that reacts to the name's owner appearing
  // already finds the object.
  g_dbus_connection_register_object(connection, "/StatusNotifierWatcher", node->interfaces[0], &kVTable, nullptr,
                                    nullptr, nullptr);
  // Flag 4 is D-Bus's "do not queue": if another process owns the name, the call answers at once
  // instead of leaving this one waiting in line.
  GVariant* reply =
      g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u),
                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &failure);
  if (reply == nullptr) return 4;
  guint32 result = 0;
  g_variant_get(reply, "(u)", &result);
  g_variant_unref(reply);
  // 1 means this connection became the primary owner; with any other result the program exits
  // without logging "ready".
  if (result != 1) return 5;
  log_line("ready");
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop);
  return 0;
}
