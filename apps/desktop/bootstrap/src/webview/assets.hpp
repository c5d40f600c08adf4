#pragma once
// Files embedded in the program and served from the app-local origin: stored brotli-compressed,
// decompressed when a page asks for them.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "webview/expected.hpp"

namespace orvane::webview {

struct EmbeddedAsset {
  std::string_view path;    // "/index.html"
  std::string_view mime;    // "text/html"
  std::string_view brotli;  // the compressed bytes
};

struct ServedAsset {
  std::string mime;
  std::string body;
};

// The asset a request path names: a path ending in "/" names its "index.html"; every other path
// must equal an asset's path. None when no asset has that path; an error when it does not decompress.
std::optional<Expected<ServedAsset>> serve_asset(const std::vector<EmbeddedAsset>& assets, std::string_view path);

Expected<std::string> brotli_decompress(std::string_view compressed);

}  // namespace orvane::webview
