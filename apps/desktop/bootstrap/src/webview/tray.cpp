// The tray icon: a status-notifier item through the application-indicator library, which is loaded
// by name at run time, so that the program starts and runs where it is not installed. The icon is
// the context's window icon, written once as a PNG file into a private directory, where the indicator
// reads it.
#include <dlfcn.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "base/remove_tree.hpp"
#include "webview/internal/core.hpp"
#include "webview/internal/handles.hpp"
#include "webview/private_directory.hpp"

namespace orvane::webview {

namespace {

constexpr const char* kIndicatorLibraries[] = {"libayatana-appindicator3.so.1", "libappindicator3.so.1"};
constexpr const char* kIconName = "orvane-tray";

// The library's entry points, declared here so that no header or link of it is needed.
using IndicatorNew = GObject* (*)(const gchar* id, const gchar* icon_name, int category, const gchar* theme_path);
using IndicatorSetStatus = void (*)(GObject* indicator, int status);
using IndicatorSetMenu = void (*)(GObject* indicator, GtkMenu* menu);
using IndicatorSetIconFull = void (*)(GObject* indicator, const gchar* icon_name, const gchar* description);
constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusActive = 1;

void* open_indicator_library() {
  for (const char* name : kIndicatorLibraries) {
    if (void* library = ::dlopen(name, RTLD_LAZY)) return library;
  }
  return nullptr;
}

struct MenuChoice {
  std::weak_ptr<detail::Core> core;
  std::string id;
  std::function<void(const std::string&)> on_menu;
};

void on_item_activate(GtkMenuItem*, gpointer data) {
  auto* choice = static_cast<MenuChoice*>(data);
  auto core = choice->core.lock();
  if (!core || core->exiting || !choice->on_menu) return;
  core->guarded([&] { choice->on_menu(choice->id); });
}

void free_choice(gpointer data, GClosure*) { delete static_cast<MenuChoice*>(data); }

// The icon as a PNG file in a new directory only this user can read, in the first base directory
// that no one else can write or swap (private_directory.hpp); the directory's path.
Expected<std::string> write_icon(const Icon& icon) {
  if (icon.rgba.empty() || icon.width <= 0 || icon.height <= 0 ||
      icon.rgba.size() != static_cast<std::size_t>(icon.width) * static_cast<std::size_t>(icon.height) * 4) {
    return error("the application has no whole RGBA icon for the tray");
  }
  detail::ObjectRef<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_data(reinterpret_cast<const guchar*>(icon.rgba.data()),
                                                               GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height,
                                                               icon.width * 4, nullptr, nullptr));
  gchar* png = nullptr;
  gsize size = 0;
  detail::ErrorPtr failure;
  if (!gdk_pixbuf_save_to_buffer(pixbuf.get(), &png, &size, "png", failure.out(), nullptr)) {
    return error(std::string("the tray icon cannot be written: ") + failure->message);
  }
  detail::GText owned(png);
  std::string_view bytes(png, size);
  std::string file = std::string(kIconName) + ".png";
  auto directory = make_private_directory(base_directory_candidates(), kTrayDirectoryPrefix, false, [&](int dir_fd) {
    return write_new_file_at(dir_fd, file.c_str(), bytes, 0644);
  });
  if (!directory) return error("the tray icon cannot be written: no private directory can be made for it");
  return *directory;
}

}  // namespace

bool tray_library_available() {
  void* library = open_indicator_library();
  if (library == nullptr) return false;
  ::dlclose(library);
  return true;
}

namespace detail {

Done Core::create_tray(TrayOptions options) {
  if (tray != nullptr) return error("the tray exists already");
  // Kept open for the life of the process: the indicator's code runs until the end.
  void* library = open_indicator_library();
  if (library == nullptr) return error("no indicator library can be loaded");
  auto make = reinterpret_cast<IndicatorNew>(::dlsym(library, "app_indicator_new_with_path"));
  auto set_status = reinterpret_cast<IndicatorSetStatus>(::dlsym(library, "app_indicator_set_status"));
  auto set_menu = reinterpret_cast<IndicatorSetMenu>(::dlsym(library, "app_indicator_set_menu"));
  auto set_icon = reinterpret_cast<IndicatorSetIconFull>(::dlsym(library, "app_indicator_set_icon_full"));
  if (make == nullptr || set_status == nullptr || set_menu == nullptr || set_icon == nullptr) {
    return error("the indicator library lacks an entry point");
  }

  auto directory = write_icon(context.icon);
  if (!directory) return directory.error();
  tray_icon_dir = *directory;

  GtkWidget* menu = gtk_menu_new();
  for (const auto& item : options.menu) {
    GtkWidget* entry = item.separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(item.text.c_str());
    if (!item.separator) {
      gtk_widget_set_sensitive(entry, item.enabled ? TRUE : FALSE);
      g_signal_connect_data(entry, "activate", G_CALLBACK(on_item_activate),
                            new MenuChoice{shared_from_this(), item.id, options.on_menu}, free_choice,
                            GConnectFlags(0));
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
  }
  gtk_widget_show_all(menu);

  GObject* indicator = make(options.id.c_str(), kIconName, kCategoryApplicationStatus, tray_icon_dir.c_str());
  if (indicator == nullptr) {
    gtk_widget_destroy(menu);
    remove_tray();
    return error("the indicator could not be created");
  }
  set_icon(indicator, kIconName, options.tooltip.c_str());
  set_status(indicator, kStatusActive);
  set_menu(indicator, GTK_MENU(menu));
  tray = indicator;
  return {};
}

void Core::remove_tray() {
  if (tray != nullptr) g_object_unref(tray);
  tray = nullptr;
  if (!tray_icon_dir.empty()) (void)fs::remove_tree(tray_icon_dir);
  tray_icon_dir.clear();
}

}  // namespace detail

}  // namespace orvane::webview
