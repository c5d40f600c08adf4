#include "webview/url.hpp"

#include <glib.h>

#include "base/text.hpp"

namespace orvane::webview {

namespace {

std::optional<int> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
}

bool is_host_char(unsigned char c) {
  if (g_ascii_isalnum(c)) return true;
  switch (c) {
    case '.': case '-': case '_': case '~': case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=': case '%': case ':': case '[': case ']':
      return true;
    default:
      return false;
  }
}

std::optional<std::string> optional_text(const char* text) {
  if (text == nullptr) return std::nullopt;
  return std::string(text);
}

}  // namespace

std::string Url::origin() const {
  // Only the special schemes have a tuple origin; file, data, about and custom schemes are opaque.
  if (!host || host->empty() || !is_special(scheme)) return "null";
  std::string text = scheme + "://";
  text += host->find(':') != std::string::npos ? "[" + *host + "]" : *host;
  if (port) text += ":" + std::to_string(*port);
  return text;
}

std::string Url::text() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (userinfo) out += *userinfo + "@";
    out += host->find(':') != std::string::npos ? "[" + *host + "]" : *host;
    if (port) out += ":" + std::to_string(*port);
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::optional<Url> parse_url(std::string_view text) {
  // Leading and trailing C0 controls and spaces are not part of a URL; inner white space is refused.
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7f) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  std::string owned(text);
  GUri* uri = g_uri_parse(owned.c_str(), G_URI_FLAGS_ENCODED, nullptr);
  if (uri == nullptr) return std::nullopt;
  Url url;
  url.scheme = text::to_ascii_lower(g_uri_get_scheme(uri));
  url.userinfo = optional_text(g_uri_get_userinfo(uri));
  url.host = optional_text(g_uri_get_host(uri));
  int port = g_uri_get_port(uri);
  url.path = g_uri_get_path(uri);
  url.query = optional_text(g_uri_get_query(uri));
  url.fragment = optional_text(g_uri_get_fragment(uri));
  g_uri_unref(uri);

  if (is_special(url.scheme)) {
    if (!url.host || url.host->empty()) return std::nullopt;
    for (unsigned char c : *url.host) {
      if (!is_host_char(c)) return std::nullopt;
    }
    url.host = text::to_ascii_lower(*url.host);
    if (url.path.empty()) url.path = "/";
  }
  if (port >= 0) {
    if (port > 65535) return std::nullopt;
    if (default_port(url.scheme) != port) url.port = port;
  }
  return url;
}

}  // namespace orvane::webview
