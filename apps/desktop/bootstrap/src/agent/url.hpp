#pragma once
// The URL type of the agent pages and the shell is the web-view layer's GTK-free one; the local
// tools add the folder form of a file URL.

#include <string>
#include <string_view>

#include "agent/platform.hpp"
#include "webview/url.hpp"

namespace orvane::agent {

using webview::default_port;
using webview::serialize_origin;
using webview::Url;

// A file URL as a local path: host empty or "localhost", path segments percent-decoded and joined
// with "/". The error text when the URL cannot be converted.
TextResult<std::string> file_url_to_path(std::string_view url);

}  // namespace orvane::agent
