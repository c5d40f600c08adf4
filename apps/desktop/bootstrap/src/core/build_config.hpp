#pragma once
// Build-time settings (CMake cache variables ORVANE_*); see the README.

#include <string_view>

namespace orvane::build {

extern const std::string_view kVersion;              // ORVANE_VERSION
extern const std::string_view kChannel;              // ORVANE_CHANNEL
extern const std::string_view kSourceCommit;         // ORVANE_SOURCE_COMMIT, 40 lower-case hex digits
extern const std::string_view kReportOrigin;         // ORVANE_REPORT_ORIGIN, an https origin
extern const std::string_view kReleaseSigningKeyId;  // ORVANE_RELEASE_SIGNING_KEY_ID, 33 characters
extern const std::string_view kReleasePublicKey;     // ORVANE_RELEASE_PUBLIC_KEY, minisign public key text
extern const std::string_view kExtraCaPem;           // ORVANE_EXTRA_CA_FILE content, empty by default

inline constexpr std::string_view kBundleId = "com.orvane.desktop";

}  // namespace orvane::build
