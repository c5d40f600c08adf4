// The web-process half of the web-view layer's navigation guard: a module the engine loads into
// each of its web processes. It holds every document request of a page's top frame (each redirect
// hop included) against the answer the UI process gave for that URL before the engine went on with
// the navigation, and cancels the request before it is sent unless the answer let it go; the UI
// process then hears of the refused URL. A frame's navigation loads in place, except that one to a
// scheme other than http, https, data, blob or about is cancelled and nobody hears of it. The module
// knows nothing of what a window allows: the answers come from the UI process, one per navigation.
// Each page tells the UI process that its guard is there; a page that does not is decided in the
// UI process alone (window.cpp).
//
// Built on its own against the engine's web-process interface and embedded in the layer (see
// web_context.cpp), so it links nothing of the program.
#include "webview/internal/navigation_guard.hpp"

#include <webkit2/webkit-web-extension.h>

#include <cstring>
#include <map>
#include <string>

namespace {

// The answers of the UI process about the page's pending navigations, by URL (without fragment).
struct PageAnswers {
  std::map<std::string, bool> allowed;
};

std::string without_fragment(const char* uri) {
  if (uri == nullptr) return {};
  const char* hash = std::strchr(uri, '#');
  return hash == nullptr ? std::string(uri) : std::string(uri, static_cast<std::size_t>(hash - uri));
}

PageAnswers& answers_of(WebKitWebPage* page) {
  auto* answers = static_cast<PageAnswers*>(g_object_get_data(G_OBJECT(page), "orvane-navigation-answers"));
  if (answers == nullptr) {
    answers = new PageAnswers;
    g_object_set_data_full(G_OBJECT(page), "orvane-navigation-answers", answers,
                           [](gpointer data) { delete static_cast<PageAnswers*>(data); });
  }
  return *answers;
}

enum class Destination { TopFrame, Frame, Other };

bool is_http(const std::string& url) {
  return g_ascii_strncasecmp(url.c_str(), "http:", 5) == 0 || g_ascii_strncasecmp(url.c_str(), "https:", 6) == 0;
}

// Which frame's document a request is for, if any. Requests to potentially trustworthy URLs
// (https, loopback) say so in Sec-Fetch-Dest. Others do not (a plain-http URL of another host, a
// redirect from https to one, data:, blob:, about:srcdoc, other programs' schemes): such a request
// is a document's when the UI process answered about its URL, as it does about every navigation
// and each of its redirect hops, or when it is an http one that carries Upgrade-Insecure-Requests,
// which the engine gives navigations and no resource or fetch (a navigation that went without an
// answer is then refused, not let through). A
// document is the top frame's when it is for the URL the page is loading: the engine sets the page's
// URL to it when the navigation starts, and at a redirect the page's URL is the one redirected from.
Destination destination_of(WebKitWebPage* page, WebKitURIRequest* request, WebKitURIResponse* redirected,
                           const std::string& url) {
  SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request);
  const char* dest = headers != nullptr ? soup_message_headers_get_one(headers, "Sec-Fetch-Dest") : nullptr;
  if (dest != nullptr) {
    if (std::strcmp(dest, "document") == 0) return Destination::TopFrame;
    if (std::strcmp(dest, "iframe") == 0 || std::strcmp(dest, "frame") == 0) return Destination::Frame;
    return Destination::Other;
  }
  const auto& allowed = answers_of(page).allowed;
  bool document = allowed.find(url) != allowed.end() ||
                  (is_http(url) && headers != nullptr &&
                   soup_message_headers_get_one(headers, "Upgrade-Insecure-Requests") != nullptr);
  if (!document) return Destination::Other;
  std::string page_url = without_fragment(webkit_web_page_get_uri(page));
  std::string loading = redirected != nullptr ? without_fragment(webkit_uri_response_get_uri(redirected)) : url;
  return !page_url.empty() && page_url == loading ? Destination::TopFrame : Destination::Frame;
}

bool frame_may_load(const std::string& url) {
  for (const char* scheme : {"http:", "https:", "data:", "blob:", "about:"}) {
    if (g_ascii_strncasecmp(url.c_str(), scheme, std::strlen(scheme)) == 0) return true;
  }
  return false;
}

void tell_refused(WebKitWebPage* page, const char* uri) {
  WebKitUserMessage* message =
      webkit_user_message_new(orvane::webview::kRefusedNavigationMessage, g_variant_new_string(uri));
  webkit_web_page_send_message_to_view(page, message, nullptr, nullptr, nullptr);
}

// true cancels the request.
gboolean on_send_request(WebKitWebPage* page, WebKitURIRequest* request, WebKitURIResponse* redirected, gpointer) {
  const char* uri = webkit_uri_request_get_uri(request);
  if (uri == nullptr) return FALSE;
  std::string url = without_fragment(uri);
  Destination destination = destination_of(page, request, redirected, url);
  if (destination == Destination::Other) return FALSE;
  auto& allowed = answers_of(page).allowed;
  auto answer = allowed.find(url);
  bool let = answer != allowed.end() && answer->second;
  if (answer != allowed.end()) allowed.erase(answer);
  if (destination == Destination::Frame) return frame_may_load(url) ? FALSE : TRUE;
  // A top-frame document the UI process did not let go, or was not asked about, is not requested.
  // Cancelling the request outright would make the engine commit an empty document in place of the
  // page; a request for the stand-in URL fails before anything is sent, and the page stays.
  if (let) return FALSE;
  tell_refused(page, uri);
  webkit_uri_request_set_uri(request, orvane::webview::kRefusedLoadUrl);
  return FALSE;
}

gboolean on_user_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (std::strcmp(webkit_user_message_get_name(message), orvane::webview::kNavigationAnswerMessage) != 0) {
    return FALSE;
  }
  GVariant* parameters = webkit_user_message_get_parameters(message);
  if (parameters == nullptr || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sb)"))) return TRUE;
  const char* uri = nullptr;
  gboolean let = FALSE;
  g_variant_get(parameters, "(&sb)", &uri, &let);
  auto& allowed = answers_of(page).allowed;
  // Answers whose navigation never sent a request (one the engine stopped itself) are not kept
  // for ever.
  if (allowed.size() >= 256) allowed.clear();
  allowed[without_fragment(uri)] = let != FALSE;
  return TRUE;
}

// The UI process decides a page's navigations itself until it hears that the page has its guard:
// sent as the page is created, on the page's own connection, ahead of anything its first
// navigation sends.
void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "send-request", G_CALLBACK(on_send_request), nullptr);
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_user_message), nullptr);
  webkit_web_page_send_message_to_view(page, webkit_user_message_new(orvane::webview::kGuardPresentMessage, nullptr),
                                       nullptr, nullptr, nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
