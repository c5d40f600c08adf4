#pragma once
// Owners for the GLib, GTK and WebKit handles the web-view layer holds: each frees its handle the
// way its library says, once, on every way out.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "base/scoped.hpp"

namespace orvane::webview::detail {

// One reference to any GObject (widgets that float or belong to a container excepted).
template <typename T>
using ObjectRef = Scoped<T, g_object_unref>;
using VariantRef = Scoped<GVariant, g_variant_unref>;
using VariantIterPtr = Scoped<GVariantIter, g_variant_iter_free>;
using ErrorPtr = Scoped<GError, g_error_free>;
using GText = Scoped<gchar, g_free>;
using BytesRef = Scoped<GBytes, g_bytes_unref>;
using MainContextRef = Scoped<GMainContext, g_main_context_unref>;
using MainLoopRef = Scoped<GMainLoop, g_main_loop_unref>;
using NodeInfoRef = Scoped<GDBusNodeInfo, g_dbus_node_info_unref>;
using UserScriptRef = Scoped<WebKitUserScript, webkit_user_script_unref>;
using ScriptReplyRef = Scoped<WebKitScriptMessageReply, webkit_script_message_reply_unref>;
using UriRef = Scoped<GUri, g_uri_unref>;

// Lists that own their items as well.
inline void free_object_list(GList* list) { g_list_free_full(list, g_object_unref); }
using ObjectList = Scoped<GList, free_object_list>;
inline void free_cookie_list(GList* list) {
  g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
}
using CookieList = Scoped<GList, free_cookie_list>;

}  // namespace orvane::webview::detail
