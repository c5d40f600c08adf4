#pragma once
// The install receipt after a successful switch: derived from the receipt read at the start of the run
// and written atomically to `install-receipt.json` in the install root.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "contracts/records.hpp"

namespace orvane::update {

// How many releases the receipt keeps, the active one included.
inline constexpr std::size_t kRetainedVersions = 2;

struct DerivedReceipt {
  contracts::NativeInstallReceiptV1 receipt;
  std::vector<std::string> dropped_paths;  // retained paths cut from the list, oldest first
};

// The old receipt with the manifest's versions and channel, the artifact digest and the new release
// appended to the retained versions, which are then cut to the newest two.
DerivedReceipt derive_receipt(const contracts::NativeInstallReceiptV1& old_receipt,
                              const contracts::DesktopChannelManifestV1& manifest,
                              const std::filesystem::path& release_directory, std::string_view artifact_sha256);

// The receipt in its file form (pretty JSON and one line feed), mode 0600, replacing `receipt_path`
// atomically through "<name>.<pid>.tmp" beside it. Every failure is "receipt-write-failed".
// `replaced` tells whether the new file took the old one's place (a failed directory sync comes after).
Status write_receipt(const std::filesystem::path& receipt_path, const contracts::NativeInstallReceiptV1& receipt,
                     bool* replaced = nullptr);

}  // namespace orvane::update
