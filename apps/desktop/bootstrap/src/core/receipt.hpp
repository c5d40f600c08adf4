#pragma once
// The install receipt: where it must lie, how it is read, and the rules it must meet.

#include <filesystem>
#include <string_view>

#include "base/error.hpp"
#include "contracts/records.hpp"

namespace orvane {

namespace request {
// `.local/share/orvane/install-receipt.json` under the home directory.
std::filesystem::path expected_receipt_path(const std::filesystem::path& home);
}  // namespace request

// Reads the receipt at `path` (regular file only, not through a link, strict JSON).
Result<contracts::NativeInstallReceiptV1> read_receipt(const std::filesystem::path& path);

// Checks the receipt against the build and the running executable; every failure is "receipt-invalid".
Status validate_receipt(const contracts::NativeInstallReceiptV1& receipt, const std::filesystem::path& receipt_path,
                        const std::filesystem::path& home);

// The receipt's `installRoot` is an absolute path whose canonical form is the canonical form of the
// directory of the expected receipt path: the directory that holds the receipt. Else "receipt-invalid".
// Checked by the modes that change the installation, before they act on it.
Status validate_install_root(const contracts::NativeInstallReceiptV1& receipt, const std::filesystem::path& home);

// The path as the text states it when it equals the expected receipt path; else "receipt-path-invalid".
Result<std::filesystem::path> validated_receipt_path(std::string_view path_text, const std::filesystem::path& home);

// The path with links, "." and ".." resolved by the system; the path unchanged when that fails.
std::filesystem::path canonical_path(const std::filesystem::path& path);

// The canonical form of `path` is the canonical form of the running executable.
bool is_expected_bootstrapper(const std::filesystem::path& path);

// Exactly 36 bytes, "-" at positions 8, 13, 18 and 23, hexadecimal digits elsewhere.
bool is_uuid(std::string_view text);

// One of the four update states.
bool is_update_state(std::string_view text);

}  // namespace orvane
