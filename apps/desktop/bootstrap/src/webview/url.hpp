#pragma once
// Absolute URLs as pages, capabilities, the local tools and the shell use them: parsed with GLib's
// GUri (scheme-based normalisation, percent-encoding of path, query and fragment kept as written),
// host in its ASCII form, and the origin serialised as the URL Standard does. Free of any toolkit
// type, so the logic outside the web-view layer shares it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "webview/expected.hpp"

namespace orvane::webview {

class Url {
 public:
  // An absolute URL, or nothing when the text is not one. Special schemes (http, https, ws, wss,
  // ftp) need a valid host.
  static std::optional<Url> parse(std::string_view text);

  const std::string& scheme() const { return scheme_; }        // lower case
  const std::string& host() const { return host_; }            // ASCII, lower case; IPv6 without brackets
  std::optional<std::uint16_t> port() const { return port_; }  // only a port that is not the default
  const std::string& path() const { return path_; }
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }

  // The ASCII serialisation of the origin: scheme "://" host [":" port], or "null" for an opaque one.
  // A blob: URL has the origin of the http or https URL it holds.
  std::string origin() const;
  // The whole URL as text.
  std::string to_string() const;

  bool operator==(const Url&) const = default;

 private:
  std::string scheme_;
  std::optional<std::string> userinfo_;
  std::string host_;
  bool has_host_ = false;
  std::optional<std::uint16_t> port_;
  std::string path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// The default port of a special scheme, or nothing.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// Serialises an origin the way the URL Standard does: lower-case scheme and host, the host in its
// IDNA ASCII form, IPv6 in brackets, and the port only when it is not the scheme's default.
// Nothing when the host cannot be made ASCII.
std::optional<std::string> serialize_origin(std::string_view scheme, std::string_view host,
                                            std::optional<std::uint16_t> port);

// A file URL as a local path: host empty or "localhost", path segments percent-decoded and joined
// with "/". The error text when the URL cannot be converted.
Expected<std::string> file_url_to_path(std::string_view url);

}  // namespace orvane::webview
