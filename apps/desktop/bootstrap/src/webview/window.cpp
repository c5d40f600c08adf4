// Web-view windows: building them, their signals, and the Window handle's operations.
#include <libsoup/soup.h>

#include <atomic>
#include <cstdio>

#include "webview/internal/core.hpp"
#include "webview/internal/handles.hpp"
#include "webview/internal/navigation_guard.hpp"
#include "webview/navigation_steps.hpp"

namespace orvane::webview {

namespace detail {

namespace {

// Handed to GLib with each signal connection; freed with it.
struct WindowLink {
  std::weak_ptr<Core> core;
  std::uint64_t id;
};

void free_link(gpointer data, GClosure*) { delete static_cast<WindowLink*>(data); }

template <typename F>
void with_record(gpointer data, F&& body) {
  auto* link = static_cast<WindowLink*>(data);
  auto core = link->core.lock();
  if (!core) return;
  WindowRecord* record = core->find_window(link->id);
  if (record == nullptr) return;
  core->guarded([&] { body(*core, *record); });
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  gboolean keep = FALSE;
  with_record(data, [&](Core& core, WindowRecord& record) {
    if (core.exiting) return;
    std::string label = record.label;
    keep = core.deliver(RunEvent::Kind::WindowCloseRequested, std::nullopt, label) ? TRUE : FALSE;
  });
  return keep;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* link = static_cast<WindowLink*>(data);
  auto core = link->core.lock();
  if (!core || core->find_window(link->id) == nullptr) return;
  std::uint64_t id = link->id;
  core->guarded([&] { core->window_gone(id); });
}

// Navigations are decided before any request for them leaves. The engine's navigation decision
// comes first but does not say which frame navigates, so there the handler only answers whether the
// URL may load in the top frame, and the answer goes to the page's navigation guard in the web
// process (navigation_guard.cpp) ahead of the engine going on. The guard holds the top frame's
// document request (each redirect hop too) to that answer and cancels it before it is sent unless
// it was let go; the window then hears of the refused URL (on_user_message) and tells the refusal
// handler, which alone acts on it. Frames load in place; the guard drops their navigations to other
// programs' schemes and to file: silently. URLs the engine loads without any request (about:blank)
// never reach the guard: one the handler refuses is cancelled here, in whatever frame, and a frame
// keeps its first, empty document then. A page whose guard has not said it is there is decided here
// alone (navigation_steps.hpp), and the first such page says so once on standard error.
void say_unguarded_once() {
  static std::atomic<bool> said{false};
  if (said.exchange(true)) return;
  static constexpr char kLine[] =
      "the navigation guard could not be loaded: navigations are decided in the UI process\n";
  std::fwrite(kLine, 1, sizeof kLine - 1, stderr);
  std::fflush(stderr);
}

gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string url = uri != nullptr ? uri : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // A new window is never opened; the handler only hears of the request.
    with_record(data, [&](Core&, WindowRecord& record) {
      if (record.on_new_window) record.on_new_window(url);
    });
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  NavigationFacts facts{url, true, false, webkit_navigation_action_is_user_gesture(action) != FALSE};
  bool found = false;
  with_record(data, [&](Core&, WindowRecord& record) {
    found = true;
    facts.guard_confirmed = record.guard_confirmed;
    if (record.on_navigation) facts.allowed = record.on_navigation(url);
  });
  if (!found) {
    // The window is going away: its page goes nowhere more.
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (!facts.guard_confirmed) say_unguarded_once();
  NavigationSteps steps = navigation_steps(facts);
  if (steps.answer_guard) {
    // Sent before the engine is told to go on: the page receives it before the request is made.
    WebKitUserMessage* answer = webkit_user_message_new(
        kNavigationAnswerMessage, g_variant_new("(sb)", url.c_str(), facts.allowed ? TRUE : FALSE));
    webkit_web_view_send_message_to_page(view, answer, nullptr, nullptr, nullptr);
  }
  if (steps.go_on) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  if (steps.tell_refused) {
    with_record(data, [&](Core&, WindowRecord& record) {
      if (record.on_refused_navigation) record.on_refused_navigation(url);
    });
  }
  return TRUE;
}

// The guard's word that it is there, and that it cancelled a top-frame request the handler did not
// let go.
gboolean on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
  const char* name = webkit_user_message_get_name(message);
  if (g_strcmp0(name, kGuardPresentMessage) == 0) {
    with_record(data, [&](Core&, WindowRecord& record) { record.guard_confirmed = true; });
    return TRUE;
  }
  if (g_strcmp0(name, kRefusedNavigationMessage) != 0) return FALSE;
  GVariant* parameters = webkit_user_message_get_parameters(message);
  if (parameters == nullptr || !g_variant_is_of_type(parameters, G_VARIANT_TYPE_STRING)) return TRUE;
  std::string url = g_variant_get_string(parameters, nullptr);
  with_record(data, [&](Core&, WindowRecord& record) {
    if (record.on_refused_navigation) record.on_refused_navigation(url);
  });
  return TRUE;
}

// The page's next web process has to say again that its guard is there.
void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
  with_record(data, [&](Core&, WindowRecord& record) { record.guard_confirmed = false; });
}

// A top-frame load that the guard refused fails at its stand-in URL: the page stays as it was
// instead of the engine's error page.
gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError*, gpointer) {
  return g_strcmp0(failing_uri, kRefusedLoadUrl) == 0 ? TRUE : FALSE;
}

// A page's request for a new window that reached the engine's create step (a script's
// window.open): the handler hears of it, and no window is made.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  const char* uri =
      action != nullptr ? webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)) : nullptr;
  std::string url = uri != nullptr ? uri : "";
  with_record(data, [&](Core&, WindowRecord& record) {
    if (record.on_new_window) record.on_new_window(url);
  });
  return nullptr;
}

// Loads `uri` in the window from a later turn of the UI loop, once the engine has finished with the
// load it is reporting on; nothing happens when the window or the application is gone by then.
void load_later(Core& core, std::uint64_t id, std::string uri) {
  std::weak_ptr<Core> weak = core.shared_from_this();
  (void)core.post([weak, id, uri = std::move(uri)] {
    auto alive = weak.lock();
    if (!alive) return;
    if (WindowRecord* found = alive->find_window(id)) webkit_web_view_load_uri(found->view, uri.c_str());
  });
}

// A page whose certificate the system's authorities do not vouch for loads only when the build's
// extra authority does (test builds); the certificate is then allowed for its host and the load
// retried. Without an extra authority nothing changes.
gboolean on_tls_errors(WebKitWebView*, gchar* failing_uri, GTlsCertificate* certificate, GTlsCertificateFlags,
                       gpointer data) {
  gboolean retried = FALSE;
  with_record(data, [&](Core& core, WindowRecord& record) {
    if (core.context.extra_ca_pem.empty() || certificate == nullptr || failing_uri == nullptr) return;
    ErrorPtr failure;
    ObjectRef<GTlsCertificate> authority(
        g_tls_certificate_new_from_pem(core.context.extra_ca_pem.c_str(), -1, failure.out()));
    if (!authority) return;
    ObjectRef<GSocketConnectable> identity(g_network_address_parse_uri(failing_uri, 443, nullptr));
    UriRef uri(g_uri_parse(failing_uri, G_URI_FLAGS_NONE, nullptr));
    const char* host = uri ? g_uri_get_host(uri.get()) : nullptr;
    if (identity && host != nullptr &&
        g_tls_certificate_verify(certificate, identity.get(), authority.get()) == GTlsCertificateFlags(0)) {
      webkit_web_context_allow_tls_certificate_for_host(core.web_context, certificate, host);
      // The load starts again once the engine has finished with the failed one.
      load_later(core, record.id, failing_uri);
      retried = TRUE;
    }
  });
  return retried;
}

// With an extra authority, a load that the engine cancels and restarts while its certificate is
// still refused (the window being shown during the load does this) can commit an empty document for
// the https address, with no TLS state and no status, and no certificate error to answer. Such a
// page is loaded again, a few times at most in a row; a real response resets the count.
constexpr int kMaxCertificateReloads = 3;

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  with_record(data, [&](Core& core, WindowRecord& record) {
    if (core.context.extra_ca_pem.empty()) return;
    const char* uri = webkit_web_view_get_uri(view);
    if (uri == nullptr || g_ascii_strncasecmp(uri, "https:", 6) != 0) return;
    GTlsCertificate* certificate = nullptr;
    GTlsCertificateFlags errors{};
    if (webkit_web_view_get_tls_info(view, &certificate, &errors)) {
      record.certificate_reloads = 0;
      return;
    }
    if (record.certificate_reloads >= kMaxCertificateReloads) return;
    ++record.certificate_reloads;
    load_later(core, record.id, uri);
  });
}

void on_script_message_signal(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                              gpointer data) {
  bool handled = false;
  with_record(data, [&](Core& core, WindowRecord& record) {
    handled = true;
    core.on_script_message(record, message, reply);
  });
  if (!handled) webkit_script_message_reply_return_error_message(reply, "the window is gone");
}

void connect(gpointer instance, const char* signal, GCallback callback, const std::shared_ptr<Core>& core,
             std::uint64_t id) {
  g_signal_connect_data(instance, signal, callback, new WindowLink{core, id}, free_link, GConnectFlags(0));
}

}  // namespace

WindowRecord* Core::find_window(std::uint64_t id) {
  auto it = windows.find(id);
  return it == windows.end() ? nullptr : it->second.get();
}

WindowRecord* Core::find_window(std::string_view label) {
  for (auto& [id, record] : windows) {
    if (record->label == label) return record.get();
  }
  return nullptr;
}

Expected<Window> Core::create_window(WindowOptions options) {
  if (exiting) return ended_error();
  if (options.label.empty()) return error("a window needs a label");
  if (find_window(options.label) != nullptr) return error("a window labelled " + options.label + " already exists");
  if (web_context == nullptr) return error("the web context is missing");

  auto record = std::make_unique<WindowRecord>();
  record->id = next_window_id++;
  record->label = options.label;
  record->on_navigation = std::move(options.on_navigation);
  record->on_new_window = std::move(options.on_new_window);
  record->on_refused_navigation = std::move(options.on_refused_navigation);
  auto self = shared_from_this();

  ObjectRef<WebKitUserContentManager> content(webkit_user_content_manager_new());
  if (context.global_invoke) {
    UserScriptRef world_script(
        webkit_user_script_new_for_world(invoke_world_script().c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kInvokeWorld, nullptr, nullptr));
    webkit_user_content_manager_add_script(content.get(), world_script.get());
    UserScriptRef page_script(webkit_user_script_new(invoke_page_script().c_str(),
                                                     WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    webkit_user_content_manager_add_script(content.get(), page_script.get());
    std::string signal = std::string("script-message-with-reply-received::") + kInvokeHandler;
    connect(content.get(), signal.c_str(), G_CALLBACK(on_script_message_signal), self, record->id);
    webkit_user_content_manager_register_script_message_handler_with_reply(content.get(), kInvokeHandler, kInvokeWorld);
  }
  for (const auto& source : options.init_scripts) {
    UserScriptRef script(webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    webkit_user_content_manager_add_script(content.get(), script.get());
  }

  GtkWidget* view = GTK_WIDGET(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager", content.get(), nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), options.width, options.height);
  if (options.min_width > 0 || options.min_height > 0) {
    GdkGeometry geometry{};
    geometry.min_width = options.min_width;
    geometry.min_height = options.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_decorated(GTK_WINDOW(window), options.decorations);
  gtk_window_set_resizable(GTK_WINDOW(window), options.resizable);
  if (options.centered) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  if (options.theme) {
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", *options.theme == Theme::Dark,
                 nullptr);
  }
  gtk_container_add(GTK_CONTAINER(window), view);

  record->window = window;
  record->view = WEBKIT_WEB_VIEW(view);
  connect(window, "delete-event", G_CALLBACK(on_delete_event), self, record->id);
  connect(window, "destroy", G_CALLBACK(on_destroy), self, record->id);
  connect(view, "decide-policy", G_CALLBACK(on_decide_policy), self, record->id);
  connect(view, "create", G_CALLBACK(on_create), self, record->id);
  connect(view, "load-failed-with-tls-errors", G_CALLBACK(on_tls_errors), self, record->id);
  connect(view, "load-changed", G_CALLBACK(on_load_changed), self, record->id);
  connect(view, "load-failed", G_CALLBACK(on_load_failed), self, record->id);
  connect(view, "user-message-received", G_CALLBACK(on_user_message), self, record->id);
  connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), self, record->id);

  WindowRecord& stored = *record;
  windows.emplace(record->id, std::move(record));
  gtk_widget_show(view);
  webkit_web_view_load_uri(stored.view, options.url.c_str());
  if (options.visible) gtk_widget_show(window);
  return handle_for(stored);
}

}  // namespace detail

using detail::Core;
using detail::WindowRecord;

namespace {

WebviewError gone(const std::string& label) { return error("the window " + label + " no longer exists"); }

Done on_window(const std::shared_ptr<Core>& core, std::uint64_t id, const std::string& label,
               std::function<void(WindowRecord&)> operation) {
  return core->request([core, id, label, operation = std::move(operation)]() -> Done {
    if (core->exiting) return detail::ended_error();
    WindowRecord* record = core->find_window(id);
    if (record == nullptr) return gone(label);
    operation(*record);
    return {};
  });
}

Cookie from_soup(SoupCookie* cookie) {
  Cookie out;
  out.name = soup_cookie_get_name(cookie);
  out.value = soup_cookie_get_value(cookie);
  out.domain = soup_cookie_get_domain(cookie);
  out.path = soup_cookie_get_path(cookie);
  if (GDateTime* expires = soup_cookie_get_expires(cookie)) out.expires = g_date_time_to_unix(expires);
  out.secure = soup_cookie_get_secure(cookie);
  out.http_only = soup_cookie_get_http_only(cookie);
  switch (soup_cookie_get_same_site_policy(cookie)) {
    case SOUP_SAME_SITE_POLICY_NONE: out.same_site = "None"; break;
    case SOUP_SAME_SITE_POLICY_LAX: out.same_site = "Lax"; break;
    case SOUP_SAME_SITE_POLICY_STRICT: out.same_site = "Strict"; break;
  }
  return out;
}

SoupCookie* to_soup(const Cookie& cookie) {
  SoupCookie* out =
      soup_cookie_new(cookie.name.c_str(), cookie.value.c_str(), cookie.domain.c_str(), cookie.path.c_str(), -1);
  if (cookie.expires) {
    GDateTime* expires = g_date_time_new_from_unix_utc(*cookie.expires);
    soup_cookie_set_expires(out, expires);
    g_date_time_unref(expires);
  }
  soup_cookie_set_secure(out, cookie.secure);
  soup_cookie_set_http_only(out, cookie.http_only);
  if (cookie.same_site == "None") soup_cookie_set_same_site_policy(out, SOUP_SAME_SITE_POLICY_NONE);
  if (cookie.same_site == "Lax") soup_cookie_set_same_site_policy(out, SOUP_SAME_SITE_POLICY_LAX);
  if (cookie.same_site == "Strict") soup_cookie_set_same_site_policy(out, SOUP_SAME_SITE_POLICY_STRICT);
  return out;
}

WebKitCookieManager* cookie_manager(WindowRecord& record) {
  WebKitWebsiteDataManager* data = webkit_web_view_get_website_data_manager(record.view);
  return webkit_website_data_manager_get_cookie_manager(data);
}

}  // namespace

Expected<std::string> Window::url() const {
  return core_->read<std::string>([core = core_, id = id_, label = label_](auto slot) {
    WindowRecord* record = core->find_window(id);
    if (record == nullptr) {
      slot->set(gone(label));
      return;
    }
    const char* uri = webkit_web_view_get_uri(record->view);
    if (uri == nullptr) {
      slot->set(error("the window " + label + " has no page yet"));
      return;
    }
    slot->set(std::string(uri));
  });
}

Done Window::show() const {
  return on_window(core_, id_, label_, [](WindowRecord& record) { gtk_widget_show(record.window); });
}

Done Window::hide() const {
  return on_window(core_, id_, label_, [](WindowRecord& record) { gtk_widget_hide(record.window); });
}

Done Window::focus() const {
  return on_window(core_, id_, label_, [](WindowRecord& record) {
    gtk_window_present(GTK_WINDOW(record.window));
    gtk_widget_grab_focus(GTK_WIDGET(record.view));
  });
}

Done Window::destroy() const {
  return on_window(core_, id_, label_, [](WindowRecord& record) { gtk_widget_destroy(record.window); });
}

Done Window::navigate(const std::string& url) const {
  return on_window(core_, id_, label_,
                   [url](WindowRecord& record) { webkit_web_view_load_uri(record.view, url.c_str()); });
}

Done Window::eval(const std::string& script) const {
  return on_window(core_, id_, label_, [script](WindowRecord& record) {
    webkit_web_view_evaluate_javascript(record.view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  });
}

namespace {

struct CookieRead {
  std::shared_ptr<Core> core;
  std::shared_ptr<detail::OneShot<Expected<std::vector<Cookie>>>> slot;
  std::uint64_t shutdown_id = 0;
};

// The answer of a finished cookie read.
Expected<std::vector<Cookie>> finish_cookie_read(GObject* source, GAsyncResult* result) {
  detail::ErrorPtr failure;
  detail::CookieList list(
      webkit_cookie_manager_get_cookies_finish(WEBKIT_COOKIE_MANAGER(source), result, failure.out()));
  if (failure) return error(std::string("the cookies could not be read: ") + failure->message);
  std::vector<Cookie> cookies;
  for (GList* item = list.get(); item != nullptr; item = item->next) {
    cookies.push_back(from_soup(static_cast<SoupCookie*>(item->data)));
  }
  return cookies;
}

void cookies_ready(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<CookieRead> read(static_cast<CookieRead*>(data));
  read->slot->set(finish_cookie_read(source, result));
  if (read->core->ui_thread == std::this_thread::get_id()) read->core->on_shutdown_remove(read->shutdown_id);
  read->core->cookie_operation_answered();
}

}  // namespace

Expected<std::vector<Cookie>> Window::cookies(const std::string& url) const {
  if (core_->on_ui_thread()) return error("cookies are read from another thread than the UI thread");
  return core_->read<std::vector<Cookie>>([core = core_, id = id_, label = label_, url](auto slot) {
    WindowRecord* record = core->find_window(id);
    if (record == nullptr || core->exiting) {
      slot->set(record == nullptr ? gone(label) : detail::ended_error());
      return;
    }
    auto* read = new CookieRead{core, slot, 0};
    read->shutdown_id = core->on_shutdown_add([slot] { slot->set(detail::ended_error()); });
    core->cookie_operation_started();
    webkit_cookie_manager_get_cookies(cookie_manager(*record), url.c_str(), nullptr, cookies_ready, read);
  });
}

namespace {

struct CookieCallback {
  std::shared_ptr<Core> core;
  std::function<void(Expected<std::vector<Cookie>>)> done;
};

void cookies_answered(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<CookieCallback> callback(static_cast<CookieCallback*>(data));
  callback->done(finish_cookie_read(source, result));
  callback->core->cookie_operation_answered();
}

// A cookie write or removal: nothing waits for its answer but the end of the loop (see
// Core::shutdown_ui), which must not free the context before it has come.
struct CookieChange {
  using Finish = gboolean (*)(WebKitCookieManager*, GAsyncResult*, GError**);
  std::shared_ptr<Core> core;
  Finish finish;
};

void cookie_changed(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<CookieChange> change(static_cast<CookieChange*>(data));
  (void)change->finish(WEBKIT_COOKIE_MANAGER(source), result, nullptr);
  change->core->cookie_operation_answered();
}

}  // namespace

bool Window::cookies_then(const std::string& url, std::function<void(Expected<std::vector<Cookie>>)> done) const {
  Done handed = core_->request([core = core_, id = id_, label = label_, url, done = std::move(done)]() -> Done {
    WindowRecord* record = core->find_window(id);
    if (record == nullptr || core->exiting) {
      done(record == nullptr ? gone(label) : detail::ended_error());
      return {};
    }
    auto* callback = new CookieCallback{
        core, [core, done](Expected<std::vector<Cookie>> answer) { core->guarded([&] { done(std::move(answer)); }); }};
    core->cookie_operation_started();
    webkit_cookie_manager_get_cookies(cookie_manager(*record), url.c_str(), nullptr, cookies_answered, callback);
    return {};
  });
  return handed.ok();
}

Done Window::set_cookie(const Cookie& cookie) const {
  return on_window(core_, id_, label_, [core = core_, cookie](WindowRecord& record) {
    SoupCookie* soup = to_soup(cookie);
    core->cookie_operation_started();
    webkit_cookie_manager_add_cookie(cookie_manager(record), soup, nullptr, cookie_changed,
                                     new CookieChange{core, webkit_cookie_manager_add_cookie_finish});
    soup_cookie_free(soup);
  });
}

Done Window::delete_cookie(const Cookie& cookie) const {
  return on_window(core_, id_, label_, [core = core_, cookie](WindowRecord& record) {
    SoupCookie* soup = to_soup(cookie);
    core->cookie_operation_started();
    webkit_cookie_manager_delete_cookie(cookie_manager(record), soup, nullptr, cookie_changed,
                                        new CookieChange{core, webkit_cookie_manager_delete_cookie_finish});
    soup_cookie_free(soup);
  });
}

bool open_with_default_handler(const std::string& url) {
  // The launch itself runs in the background; only a URL GIO refuses outright fails here.
  if (url.empty() || g_uri_peek_scheme(url.c_str()) == nullptr) return false;
  g_app_info_launch_default_for_uri_async(url.c_str(), nullptr, nullptr, nullptr, nullptr);
  return true;
}

}  // namespace orvane::webview
