#pragma once
// Absolute URLs as pages and capabilities use them: parsed into their parts, with the origin
// serialised the way browsers do (lower-case scheme and host, the scheme's default port dropped).

#include <optional>
#include <string>
#include <string_view>

namespace orvane::webview {

struct Url {
  std::string scheme;                  // lower case
  std::optional<std::string> userinfo; // as written, without "@"
  std::optional<std::string> host;     // lower case for http(s); none for URLs without an authority
  std::optional<int> port;             // none when absent or equal to the scheme's default
  std::string path;                    // "/" at least for http and https; dot segments removed
  std::optional<std::string> query;    // without "?"
  std::optional<std::string> fragment; // without "#"

  // scheme "://" host [":" port] for http, https, ws, wss and ftp; "null" (an opaque origin) otherwise.
  std::string origin() const;
  // The whole URL, re-serialised from the parts.
  std::string text() const;
};

// Parses an absolute URL; none for relative references, bad ports, spaces and other malformed text.
std::optional<Url> parse_url(std::string_view text);

}  // namespace orvane::webview
