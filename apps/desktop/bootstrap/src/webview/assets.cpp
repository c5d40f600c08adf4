/*
 * Looks up the embedded file that a request path names and decompresses it afresh for each
 * request. The two ways to fail stay apart: nullopt means no asset has the path, while an error
 * inside the optional means the asset exists but its bytes do not decode.
 */
#include "webview/assets.hpp"

#include <brotli/decode.h>

namespace orvane::webview {

Expected<std::string> brotli_decompress(std::string_view compressed) {
  BrotliDecoderState* decoder = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (decoder == nullptr) return error("the brotli decoder could not be created");
  std::string out;
  const auto* next_in = reinterpret_cast<const uint8_t*>(compressed.data());
  size_t available_in = compressed.size();
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  // A truncated stream makes the decoder ask for more input, which ends the loop and fails the
  // check below.
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    uint8_t buffer[16384];
    uint8_t* next_out = buffer;
    size_t available_out = sizeof buffer;
    result = BrotliDecoderDecompressStream(decoder, &available_in, &next_in, &available_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - available_out);
  }
  // Bytes left over after the end of the stream count as a failure too.
  bool complete = result == BROTLI_DECODER_RESULT_SUCCESS && available_in == 0;
  BrotliDecoderDestroyInstance(decoder);
  if (!complete) return error("an embedded asset is not a complete brotli stream");
  return out;
}

std::optional<Expected<ServedAsset>> serve_asset(const std::vector<EmbeddedAsset>& assets, std::string_view path) {
  std::string key(path);
  // "/docs/" becomes "/docs/index.html", but "/docs" is looked up as it stands.
  if (key.empty() || key.back() == '/') key += "index.html";
  for (const auto& asset : assets) {
    if (asset.path != key) continue;
    auto body = brotli_decompress(asset.brotli);
    if (!body) return Expected<ServedAsset>(body.error());
    return Expected<ServedAsset>(ServedAsset{std::string(asset.mime), std::move(body).value()});
  }
  return std::nullopt;
}

}  // namespace orvane::webview
