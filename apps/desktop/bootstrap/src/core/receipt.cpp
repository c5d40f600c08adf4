/*
 * Finds, loads and vets the JSON record of a native install. A caller's path text can be matched
 * against the one expected location, the file is parsed into a record, and the record is then
 * checked against build constants and the running program. read_receipt does not compare its path
 * with the expected one, and validate_receipt does not look at the install root, so a caller that
 * needs those guarantees must run the separate checks too.
 */
#include "core/receipt.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fs.hpp"
#include "base/semver.hpp"
#include "base/text.hpp"
#include "core/build_config.hpp"

namespace orvane {

namespace request {

std::filesystem::path expected_receipt_path(const std::filesystem::path& home) {
  return home / ".local" / "share" / "orvane" / "install-receipt.json";
}

}  // namespace request

namespace {

// Yields an empty path when the link cannot be read. On Linux the link text of a deleted
// executable ends in " (deleted)", so it no longer matches the recorded path.
std::filesystem::path running_executable() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return {};
  return path;
}

}  // namespace

Result<contracts::NativeInstallReceiptV1> read_receipt(const std::filesystem::path& path) {
  auto status = fs::lstat_path(path);
  if (!status) return BootstrapError::new_(codes::receipt_read_failed);
  // The status describes a link itself, not its target, so a link is refused here, while a missing
  // file has already failed as unreadable.
  if (!S_ISREG(status->st_mode)) return BootstrapError::new_(codes::receipt_path_invalid);
  // Read from what is opened, not from what the path named a moment ago: a pipe swapped in is not
  // waited on, and a receipt larger than any real one is not read.
  auto bytes = fs::read_record_file(path);
  if (!bytes) return BootstrapError::new_(codes::receipt_read_failed);
  auto receipt = contracts::NativeInstallReceiptV1::deserialize(*bytes);
  if (!receipt) return BootstrapError::new_(codes::receipt_invalid);
  return std::move(receipt).value();
}

bool is_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool dash_position = i == 8 || i == 13 || i == 18 || i == 23;
    // Index 8 passes only with "-", index 9 only with a hex digit. Version and variant digits are
    // not examined, so an all-zero UUID passes.
    if (dash_position ? text[i] != '-' : !text::is_hex_digit(text[i])) return false;
  }
  return true;
}

bool is_update_state(std::string_view text) {
  return text == "idle" || text == "staged" || text == "activating" || text == "rollback-required";
}

std::filesystem::path canonical_path(const std::filesystem::path& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  // realpath fails when a component does not exist, and such paths are then compared as written.
  if (resolved == nullptr) return path;
  std::filesystem::path result(resolved);
  ::free(resolved);
  return result;
}

bool is_expected_bootstrapper(const std::filesystem::path& path) {
  return canonical_path(path) == canonical_path(running_executable());
}

Status validate_receipt(const contracts::NativeInstallReceiptV1& receipt, const std::filesystem::path& receipt_path,
                        const std::filesystem::path& home) {
  auto retained_ok = [&] {
    if (receipt.retained_versions.empty()) return false;
    for (const auto& version : receipt.retained_versions) {
      if (!semver::is_valid(version.version) || !text::is_hex_of_length(version.sha256, 64)) return false;
    }
    return true;
  };
  // An absent session id passes, but a present one must be well formed. The installation time only
  // has to be non-empty. The file-system lookups come last, so a bad field stops the chain before
  // them.
  bool valid = receipt.schema_version == 1 && receipt.owner == "native" && receipt.bundle_id == build::kBundleId &&
               receipt.platform == "linux" && receipt.arch == "x86_64" &&
               contracts::is_desktop_release_channel(receipt.channel) && semver::is_valid(receipt.desktop_version) &&
               semver::is_valid(receipt.cli_version) && text::is_hex_of_length(receipt.artifact_sha256, 64) &&
               receipt.signing_key_id == build::kReleaseSigningKeyId &&
               (!receipt.onboarding_session_id || is_uuid(*receipt.onboarding_session_id)) &&
               is_update_state(receipt.update_state) && !receipt.installed_at.empty() &&
               !receipt.installed_entries.empty() && retained_ok() &&
               canonical_path(receipt.executable_path) == canonical_path(receipt.bootstrapper_path) &&
               is_expected_bootstrapper(receipt.bootstrapper_path) &&
               fs::paths_equal(receipt_path.native(), request::expected_receipt_path(home).native());
  if (!valid) return BootstrapError::new_(codes::receipt_invalid);
  return Status::success();
}

Result<std::filesystem::path> validated_receipt_path(std::string_view path_text, const std::filesystem::path& home) {
  if (!fs::paths_equal(path_text, request::expected_receipt_path(home).native()))
    return BootstrapError::new_(codes::receipt_path_invalid);
  return std::filesystem::path(path_text);
}

Status validate_install_root(const contracts::NativeInstallReceiptV1& receipt, const std::filesystem::path& home) {
  const std::string& root = receipt.install_root;
  const std::filesystem::path receipt_directory = request::expected_receipt_path(home).parent_path();
  // The leading slash is tested first because realpath resolves a relative path against the
  // working directory: from /home/u, ".local/share/orvane" would otherwise match.
  if (root.empty() || root.front() != '/' ||
      !fs::paths_equal(canonical_path(root).native(), canonical_path(receipt_directory).native()))
    return BootstrapError::new_(codes::receipt_invalid);
  return Status::success();
}

}  // namespace orvane
