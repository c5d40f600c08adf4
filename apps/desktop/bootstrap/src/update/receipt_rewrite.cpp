/*
 * Builds the receipt that describes a newly activated release and writes it to disk.
 * derive_receipt only computes, leaving the old receipt unchanged and listing the release paths
 * that fell out of it; write_receipt does the file work.
 */
#include "update/receipt_rewrite.hpp"

#include "base/fs.hpp"

namespace orvane::update {

DerivedReceipt derive_receipt(const contracts::NativeInstallReceiptV1& old_receipt,
                              const contracts::DesktopChannelManifestV1& manifest,
                              const std::filesystem::path& release_directory, std::string_view artifact_sha256) {
  DerivedReceipt derived{contracts::NativeInstallReceiptV1::clone(old_receipt), {}};
  contracts::NativeInstallReceiptV1& receipt = derived.receipt;
  receipt.desktop_version = manifest.desktop_version;
  receipt.cli_version = manifest.cli_version;
  receipt.channel = manifest.channel;
  receipt.artifact_sha256 = std::string(artifact_sha256);
  receipt.retained_versions.push_back(
      {manifest.desktop_version, release_directory.string(), std::string(artifact_sha256)});
  // With releases A and B retained, adding C makes three, so A's path moves to dropped_paths and B
  // and C remain. A longer old list is cut the same way, oldest first.
  while (receipt.retained_versions.size() > kRetainedVersions) {
    derived.dropped_paths.push_back(std::move(receipt.retained_versions.front().path));
    receipt.retained_versions.erase(receipt.retained_versions.begin());
  }
  return derived;
}

Status write_receipt(const std::filesystem::path& receipt_path, const contracts::NativeInstallReceiptV1& receipt,
                     bool* replaced) {
  // Cleared before anything can fail, so an early return never leaves the caller's old value
  // standing.
  if (replaced != nullptr) *replaced = false;
  if (!receipt_path.has_parent_path()) return BootstrapError::new_(codes::receipt_write_failed);
  std::string bytes = contracts::NativeInstallReceiptV1::serialize(receipt) + "\n";
  if (fs::atomic_replace_file(receipt_path, bytes, 0600, replaced))
    return BootstrapError::new_(codes::receipt_write_failed);
  return Status::success();
}

}  // namespace orvane::update
