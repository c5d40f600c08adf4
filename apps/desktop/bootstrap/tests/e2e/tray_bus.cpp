#include "tray_bus.hpp"

#include <gio/gio.h>

#include <functional>
#include <sstream>
#include <thread>

#include "support/test_support.hpp"

namespace orvane::e2e {

namespace {

using namespace std::chrono_literals;

using testing::wait_until;

// Connects on first use and keeps the connection for the life of the process. A failed attempt is
// kept as null too and is not repeated.
GDBusConnection* bus() {
  static GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  return connection;
}

// The caller owns the reply and must unref it; null stands for any error or for no answer within 5
// seconds. Floating parameters are consumed by the call. A reply that does not match reply_type
// counts as an error, so callers can unpack without checking.
GVariant* call(const std::string& destination, const std::string& path, const std::string& interface,
               const std::string& method, GVariant* parameters, const GVariantType* reply_type) {
  GError* failure = nullptr;
  GVariant* reply =
      g_dbus_connection_call_sync(bus(), destination.c_str(), path.c_str(), interface.c_str(), method.c_str(),
                                  parameters, reply_type, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &failure);
  if (failure != nullptr) g_error_free(failure);
  return reply;
}

std::string menu_path(const TrayItem& item) {
  GVariant* reply = call(item.bus_name, item.object_path, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), G_VARIANT_TYPE("(v)"));
  if (reply == nullptr) return "";
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  std::string path =
      g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH) ? g_variant_get_string(value, nullptr) : "";
  g_variant_unref(value);
  g_variant_unref(reply);
  return path;
}

}  // namespace

// False also covers a query that failed, so it does not prove that the name is free.
bool bus_name_has_owner(const std::string& name) {
  GVariant* reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                         g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"));
  if (reply == nullptr) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned == TRUE;
}

StandinWatcher::StandinWatcher(std::filesystem::path log) : log_(std::move(log)) {
  process::SpawnOptions options;
  options.program = testing::standin("status-notifier-watcher").string();
  options.arguments = {log_.string()};
  options.stdin_mode = process::Stdio::Null;
  // A true result from spawn means no watcher to wait for. ready_ then stays false, which is why
  // tests assert ready() before going on.
  if (process::Child::spawn(options, child_)) return;
  ready_ =
      wait_until([&] { return std::filesystem::exists(log_) && testing::read_text(log_).starts_with("ready\n"); }, 10s);
}

StandinWatcher::~StandinWatcher() {
  child_.kill_and_reap();
  // The next watcher needs the same name, so this one's must be gone from the bus first. After 5
  // seconds the destructor returns regardless.
  wait_until([] { return !bus_name_has_owner("org.kde.StatusNotifierWatcher"); }, 5s);
}

std::vector<std::pair<std::string, std::string>> StandinWatcher::registrations() const {
  std::vector<std::pair<std::string, std::string>> found;
  if (!std::filesystem::exists(log_)) return found;
  std::istringstream lines(testing::read_text(log_));
  std::string word, sender, argument;
  // Goes word by word: "registered :1.7 /item" yields the pair (":1.7", "/item"), and other words,
  // such as the leading "ready", are skipped.
  while (lines >> word) {
    if (word != "registered") continue;
    lines >> sender >> argument;
    found.emplace_back(sender, argument);
  }
  return found;
}

std::map<std::string, std::string> item_properties(const TrayItem& item) {
  std::map<std::string, std::string> properties;
  GVariant* reply = call(item.bus_name, item.object_path, "org.freedesktop.DBus.Properties", "GetAll",
                         g_variant_new("(s)", "org.kde.StatusNotifierItem"), G_VARIANT_TYPE("(a{sv})"));
  if (reply == nullptr) return properties;
  GVariantIter* iter = nullptr;
  g_variant_get(reply, "(a{sv})", &iter);
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  // The loop releases value on each step, so leaving it early would leak one. The key is only
  // borrowed and is copied into the map.
  while (g_variant_iter_loop(iter, "{&sv}", &key, &value)) {
    // Strings are taken directly because g_variant_print would put quotes around them.
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) {
      properties[key] = g_variant_get_string(value, nullptr);
    } else {
      gchar* text = g_variant_print(value, FALSE);
      properties[key] = text;
      g_free(text);
    }
  }
  g_variant_iter_free(iter);
  g_variant_unref(reply);
  return properties;
}

std::vector<MenuEntry> read_menu(const TrayItem& item) {
  std::vector<MenuEntry> entries;
  std::string path = menu_path(item);
  if (path.empty()) return entries;
  GVariant* reply =
      call(item.bus_name, path, "com.canonical.dbusmenu", "GetLayout",
           g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), G_VARIANT_TYPE("(u(ia{sv}av))"));
  if (reply == nullptr) return entries;
  GVariant* layout = g_variant_get_child_value(reply, 1);
  GVariant* children = g_variant_get_child_value(layout, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    MenuEntry entry;
    GVariant* properties = nullptr;
    g_variant_get(child, "(i@a{sv}@av)", &entry.id, &properties, nullptr);
    GVariantDict dict;
    g_variant_dict_init(&dict, properties);
    const gchar* text = nullptr;
    if (g_variant_dict_lookup(&dict, "label", "&s", &text)) entry.label = text;
    if (g_variant_dict_lookup(&dict, "type", "&s", &text)) entry.separator = std::string(text) == "separator";
    // A menu may omit properties that have their default value, so a missing one reads as true.
    // The flag is set again before "visible", or a disabled entry without that property would come
    // out hidden.
    gboolean flag = TRUE;
    if (g_variant_dict_lookup(&dict, "enabled", "b", &flag)) entry.enabled = flag == TRUE;
    flag = TRUE;
    if (g_variant_dict_lookup(&dict, "visible", "b", &flag)) entry.visible = flag == TRUE;
    g_variant_dict_clear(&dict);
    g_variant_unref(properties);
    g_variant_unref(child);
    g_variant_unref(boxed);
    entries.push_back(entry);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(reply);
  return entries;
}

// Takes the first entry with the label and does not look at whether it is enabled. True means that
// the item answered the event, not that the action is done, so callers wait for its effect.
bool choose(const TrayItem& item, const std::string& label) {
  std::string path = menu_path(item);
  for (const auto& entry : read_menu(item)) {
    if (entry.label != label) continue;
    GVariant* reply = call(item.bus_name, path, "com.canonical.dbusmenu", "Event",
                           g_variant_new("(isvu)", entry.id, "clicked", g_variant_new_int32(0), 0u), nullptr);
    if (reply == nullptr) return false;
    g_variant_unref(reply);
    return true;
  }
  return false;
}

}  // namespace orvane::e2e
