// The strict contract readers: no crash; an accepted receipt writes back and reads again equal;
// white space around the record never changes the verdict; a record buried under many levels of
// nesting (far more than an input of a few KB can hold) is refused.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "contracts/records.hpp"

using namespace orvane::contracts;

namespace {

template <typename Reader>
void same_verdict_with_white_space(std::string_view text, Reader reader) {
  bool plain = reader(text).ok();
  std::string padded = " \t" + std::string(text) + "\r\n ";
  if (reader(padded).ok() != plain) std::abort();
}

// The text inside `depth` levels of arrays and objects, chosen by the text's bytes in turn.
std::string buried(std::string_view text, std::size_t depth) {
  std::string open;
  std::string close;
  open.reserve(depth * 5 + text.size());
  for (std::size_t i = 0; i < depth; ++i) {
    bool object = !text.empty() && (static_cast<unsigned char>(text[i % text.size()]) & 1) != 0;
    open += object ? "{\"k\":" : "[";
    close += object ? '}' : ']';
  }
  std::reverse(close.begin(), close.end());
  return open + std::string(text) + close;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if ((data[0] & 0xF8) == 0x80) {
    std::string deep = buried(text, 100000 + 1000 * (size % 256));
    if (NativeInstallReceiptV1::deserialize(deep) || BootstrapRequestV1::deserialize(deep) ||
        VerifiedPolicyV1::deserialize(deep) || DesktopChannelManifestV1::deserialize(deep)) {
      std::abort();
    }
    return 0;
  }
  switch (data[0] % 4) {
    case 0: {
      auto receipt = NativeInstallReceiptV1::deserialize(text);
      if (receipt) {
        std::string written = NativeInstallReceiptV1::serialize(receipt.value()) + "\n";
        auto again = NativeInstallReceiptV1::deserialize(written);
        if (!again || !(again.value() == receipt.value())) std::abort();
      }
      same_verdict_with_white_space(text, NativeInstallReceiptV1::deserialize);
      break;
    }
    case 1: same_verdict_with_white_space(text, BootstrapRequestV1::deserialize); break;
    case 2: same_verdict_with_white_space(text, VerifiedPolicyV1::deserialize); break;
    case 3: same_verdict_with_white_space(text, DesktopChannelManifestV1::deserialize); break;
  }
  return 0;
}
