// The minisign signature text against the built-in release key: no crash, and nothing verifies but
// the one signed message with its signature lines unchanged (the untrusted comment is free text).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/build_config.hpp"
#include "core/verification.hpp"

using namespace orvane;

namespace {

// Signed with the test release key (the build's default key): `minisign -S -t file:msg`.
constexpr std::string_view kMessage = "release bytes\n";
constexpr std::string_view kSignatureLine =
    "RUR2ZzeVIqyKXwMqvvgpQ3R1cI/sVRaYbzZb1sB9qJrBXNYFhbP2b25EW/v0hsEGFsqYWZV+xkUIug+qJSFdXSVkYSfhjCPozgg=";
constexpr std::string_view kTrustedComment = "trusted comment: file:msg";
constexpr std::string_view kGlobalLine =
    "RXRBMsEfCA4vpYeiHZkQXpLrq2kcLy5jbe1ejPbT1eYcpfmjwQzakeIVvPmn2rVXE7IrXteIPFAzcrk7i9idBw==";

std::string signature_text() {
  return "untrusted comment: signature from minisign secret key\n" + std::string(kSignatureLine) + "\n" +
         std::string(kTrustedComment) + "\n" + std::string(kGlobalLine) + "\n";
}

// Lines two to four of the text, a carriage return before a line feed dropped.
std::vector<std::string> signed_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (lines.size() < 4 && at <= text.size()) {
    std::size_t end = text.find('\n', at);
    std::string line(text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  if (lines.size() < 4) return {};
  return {lines[1], lines[2], lines[3]};
}

bool verifies(std::string_view data, std::string_view signature) {
  return verification::verify_bytes_with_key(data, signature, build::kReleasePublicKey).ok();
}

void only_the_signed_message(std::string_view data, std::string_view signature) {
  if (!verifies(data, signature)) return;
  std::vector<std::string> expected{std::string(kSignatureLine), std::string(kTrustedComment),
                                    std::string(kGlobalLine)};
  if (data != kMessage || signed_lines(signature) != expected) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  // The signed pair verifies: the key in this build is the one the constants were made with.
  static const bool checked = [] {
    if (!verifies(kMessage, signature_text())) std::abort();
    return true;
  }();
  (void)checked;
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(bytes) + 1, size - 1);
  switch (bytes[0] % 3) {
    case 0: only_the_signed_message(text, signature_text()); break;  // fuzzed data
    case 1: only_the_signed_message(kMessage, text); break;          // fuzzed signature text
    case 2: {                                                        // both, split at the first NUL
      std::size_t split = text.find('\0');
      if (split == std::string_view::npos) split = text.size();
      only_the_signed_message(text.substr(0, split), text.substr(std::min(split + 1, text.size())));
      break;
    }
  }
  return 0;
}
