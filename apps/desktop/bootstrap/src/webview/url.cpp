#include "webview/url.hpp"

#include <glib.h>

#include <algorithm>

#include "base/fs.hpp"
#include "base/text.hpp"
#include "webview/internal/handles.hpp"

namespace orvane::webview {

namespace {

using detail::ErrorPtr;
using detail::GText;
using detail::UriRef;

// The user part, path, query and fragment stay as written (an escaped "/" in the user part must not
// come out as one); the host is still decoded.
constexpr GUriFlags kParseFlags =
    static_cast<GUriFlags>(G_URI_FLAGS_SCHEME_NORMALIZE | G_URI_FLAGS_ENCODED | G_URI_FLAGS_ENCODED_PATH |
                           G_URI_FLAGS_ENCODED_QUERY | G_URI_FLAGS_ENCODED_FRAGMENT);

bool is_hex(char c) { return g_ascii_isxdigit(c); }

// A path segment that the URL Standard reads as "." or ".." although it is written with escapes.
bool is_escaped_dot_segment(std::string_view segment) {
  std::string lower = text::to_ascii_lower(segment);
  return lower == "%2e" || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

// GUri decodes escapes of unreserved characters in path, query and fragment ("%61" becomes "a")
// even with the encoded flags; a URL keeps them as written. Every "%" escape after the authority is
// therefore given to the parser escaped itself ("%25", which it keeps), and `as_written` turns the
// parts back. Only dot segments written with escapes are left for the parser to decode and remove.
// A "%" that starts no escape stays as it is, for the parser to refuse.
std::string protect_escapes(std::string_view text) {
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::string(text);
  std::size_t rest = colon + 1;
  if (text.substr(rest, 2) == "//") {
    rest = text.find_first_of("/?#", rest + 2);
    if (rest == std::string_view::npos) return std::string(text);
  }
  std::size_t path_end = std::min(text.find_first_of("?#", rest), text.size());
  std::string out(text.substr(0, rest));
  for (std::size_t i = rest; i < text.size(); ++i) {
    if (i < path_end && (i == rest || text[i - 1] == '/')) {
      std::size_t segment_end = std::min(text.find('/', i), path_end);
      if (is_escaped_dot_segment(text.substr(i, segment_end - i))) {
        out += text.substr(i, segment_end - i);
        i = segment_end - 1;
        continue;
      }
    }
    bool escape = text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2]);
    out += escape ? std::string_view("%25") : text.substr(i, 1);
  }
  return out;
}

std::string as_written(const char* part) {
  std::string text(part);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    out += text[i];
    if (text.compare(i, 3, "%25") == 0) i += 2;
  }
  return out;
}

UriRef parse_uri(std::string_view text, std::string* error_text = nullptr) {
  if (text.find('\0') != std::string_view::npos) {
    if (error_text) *error_text = "URL holds a NUL byte";
    return {};
  }
  std::string owned = protect_escapes(text);
  ErrorPtr error;
  UriRef uri(g_uri_parse(owned.c_str(), kParseFlags, error.out()));
  if (!uri && error_text) *error_text = error ? error->message : "invalid URL";
  return uri;
}

bool is_special(std::string_view scheme) { return default_port(scheme).has_value() || scheme == "file"; }

bool is_forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case ' ':
    case '#':
    case '%':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|': return true;
    default: return c < 0x20 || c == 0x7F;
  }
}

// The ASCII form of a host: IPv6 literals as they are (lower case), names through IDNA.
std::optional<std::string> ascii_host(std::string_view host) {
  std::string owned(host);
  if (owned.find(':') != std::string::npos) {
    if (!g_hostname_is_ip_address(owned.c_str())) return std::nullopt;
    return text::to_ascii_lower(owned);
  }
  GText ascii(g_hostname_to_ascii(owned.c_str()));
  if (!ascii) return std::nullopt;
  std::string result = text::to_ascii_lower(ascii.get());
  if (result.empty()) return std::nullopt;
  for (char c : result) {
    if (is_forbidden_host_code_point(static_cast<unsigned char>(c))) return std::nullopt;
  }
  return result;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::optional<std::string> serialize_origin(std::string_view scheme, std::string_view host,
                                            std::optional<std::uint16_t> port) {
  std::string lower_scheme = text::to_ascii_lower(scheme);
  auto ascii = ascii_host(host);
  if (!ascii) return std::nullopt;
  std::string origin = lower_scheme + "://";
  if (ascii->find(':') != std::string::npos) {
    origin += "[" + *ascii + "]";
  } else {
    origin += *ascii;
  }
  if (port && port != default_port(lower_scheme)) origin += ":" + std::to_string(*port);
  return origin;
}

std::optional<Url> Url::parse(std::string_view text) {
  auto uri = parse_uri(text);
  if (!uri) return std::nullopt;
  Url url;
  url.scheme_ = text::to_ascii_lower(g_uri_get_scheme(uri.get()));
  if (const char* userinfo = g_uri_get_userinfo(uri.get()); userinfo != nullptr && *userinfo != '\0') {
    url.userinfo_ = userinfo;
  }
  const char* host = g_uri_get_host(uri.get());
  bool special = is_special(url.scheme_);
  if (host != nullptr) {
    url.has_host_ = true;
    if (*host != '\0' || url.scheme_ != "file") {
      auto ascii = ascii_host(host);
      if (!ascii) return std::nullopt;
      url.host_ = *ascii;
    }
  } else if (special && url.scheme_ != "file") {
    return std::nullopt;
  }
  int port = g_uri_get_port(uri.get());
  if (port >= 0 && port <= 65535 && static_cast<std::uint16_t>(port) != default_port(url.scheme_)) {
    url.port_ = static_cast<std::uint16_t>(port);
  }
  url.path_ = as_written(g_uri_get_path(uri.get()));
  if (special && url.path_.empty()) url.path_ = "/";
  if (const char* query = g_uri_get_query(uri.get())) url.query_ = as_written(query);
  if (const char* fragment = g_uri_get_fragment(uri.get())) url.fragment_ = as_written(fragment);
  return url;
}

std::string Url::origin() const {
  if (scheme_ == "blob") {
    // The origin of the URL inside, when that is an http or https URL.
    auto inner = Url::parse(path_);
    if (!inner || (inner->scheme_ != "http" && inner->scheme_ != "https")) return "null";
    return inner->origin();
  }
  if (!default_port(scheme_)) return "null";
  return serialize_origin(scheme_, host_, port_).value_or("null");
}

std::string Url::to_string() const {
  std::string out = scheme_ + ":";
  if (has_host_) {
    out += "//";
    if (userinfo_) out += *userinfo_ + "@";
    out += host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_;
    if (port_) out += ":" + std::to_string(*port_);
  }
  out += path_;
  if (query_) out += "?" + *query_;
  if (fragment_) out += "#" + *fragment_;
  return out;
}

Expected<std::string> file_url_to_path(std::string_view url) {
  std::string reason;
  auto uri = parse_uri(url, &reason);
  if (!uri) return error("The folder URL is not valid: " + reason);
  if (text::to_ascii_lower(g_uri_get_scheme(uri.get())) != "file") {
    return error("The folder URL is not a file URL");
  }
  const char* host = g_uri_get_host(uri.get());
  if (host != nullptr && *host != '\0' && text::to_ascii_lower(host) != "localhost") {
    return error("The folder URL names another host");
  }
  std::string path = as_written(g_uri_get_path(uri.get()));
  if (path.empty() || path[0] != '/') return error("The folder URL has no absolute path");
  // Each segment is decoded on its own, so an encoded "/" stays inside its segment's bytes.
  std::string result;
  for (std::string_view segment : fs::split_path(std::string_view(path).substr(1))) {
    std::string decoded = percent_decode(segment);
    if (decoded.find('/') != std::string::npos || decoded.find('\0') != std::string::npos) {
      return error("The folder URL holds a segment that is not a file name");
    }
    result += "/" + decoded;
  }
  return result;
}

}  // namespace orvane::webview
