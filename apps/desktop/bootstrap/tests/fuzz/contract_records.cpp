// The strict contract readers: no crash; an accepted receipt writes back and reads again equal;
// white space around the record never changes the verdict.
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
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
