#pragma once
// A cookie as a web view's store holds it, free of any toolkit type: the web-view layer reads and
// writes it, the session logic compares and rewrites it.

#include <cstdint>
#include <optional>
#include <string>

namespace orvane::webview {

struct Cookie {
  std::string name;
  std::string value;
  std::string domain;
  std::string path = "/";
  std::optional<std::int64_t> expires;  // seconds since the epoch; none for a session cookie
  bool secure = false;
  bool http_only = false;
  std::string same_site;  // "", "Lax", "Strict" or "None"
  bool operator==(const Cookie&) const = default;
};

}  // namespace orvane::webview
