/*
 * Passes file URLs to the web-view layer's converter and rewraps its error message.
 */
#include "agent/url.hpp"

namespace orvane::agent {

TextResult<std::string> file_url_to_path(std::string_view url) {
  auto path = webview::file_url_to_path(url);
  if (!path) return ErrorText{path.error().message};
  return std::move(path).value();
}

}  // namespace orvane::agent
