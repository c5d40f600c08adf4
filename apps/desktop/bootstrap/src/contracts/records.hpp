/*
 * Holds the data that passes between JSON text and the code acting on it, as plain structs that
 * own their strings and compare member by member. The records chain together during an update: a
 * request carries a policy id and an artifact digest, the policy refers to a manifest file, and
 * the manifest maps platform keys to artifacts. Most values stay as text, so a filled record shows
 * that the JSON had the right shape, not that its contents are acceptable.
 */
#pragma once
// The versioned contract records: the install receipt, the bootstrap request, the update policy
// and the channel manifest. Readers are strict; only the receipt has a writer.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contracts/json.hpp"

namespace orvane::contracts {

// The numeric values index the name table in records.cpp, so a new kind must take the same
// position in both lists.
enum class NativeInstalledEntryKind : std::uint8_t { File, Directory, Symlink, PathEntry, Shortcut, RegistryEntry };
std::string_view to_string(NativeInstalledEntryKind kind);

struct NativeInstalledEntryV1 {
  std::string path;
  NativeInstalledEntryKind kind = NativeInstalledEntryKind::File;
  // No value is written as null, and it does not compare equal to an empty string.
  std::optional<std::string> sha256;
  std::optional<std::string> link_target;
  bool operator==(const NativeInstalledEntryV1&) const = default;
};

struct NativeRetainedVersionV1 {
  std::string version;
  std::string path;
  std::string sha256;
  bool operator==(const NativeRetainedVersionV1&) const = default;
};

struct NativeInstallReceiptV1 {
  // The default serves receipts built in code; deserialize overwrites it with the number in the
  // document.
  std::uint8_t schema_version = 1;
  std::string owner;
  std::string bundle_id;
  std::string desktop_version;
  std::string cli_version;
  std::string platform;
  std::string arch;
  std::string channel;
  std::string install_root;
  std::string executable_path;
  std::string bootstrapper_path;
  std::string cli_path;
  std::string artifact_sha256;
  std::string signing_key_id;
  std::optional<std::string> os_signing_identity;
  std::optional<std::string> onboarding_session_id;
  // Order counts: it is kept through reading and writing, and two receipts listing the same
  // entries in a different order are unequal.
  std::vector<NativeInstalledEntryV1> installed_entries;
  std::vector<NativeRetainedVersionV1> retained_versions;
  std::string update_state;
  std::string installed_at;

  bool operator==(const NativeInstallReceiptV1&) const = default;

  static ReadResult<NativeInstallReceiptV1> deserialize(std::string_view bytes);
  // The pretty layout (two-space indentation), without a final line feed.
  static std::string serialize(const NativeInstallReceiptV1& receipt);
  static NativeInstallReceiptV1 clone(const NativeInstallReceiptV1& receipt) { return receipt; }
};

// The order must match the names listed in BootstrapRequestV1::deserialize, whose position is cast
// to this type.
enum class BootstrapOperation : std::uint8_t { ApplyUpdate, Uninstall };
std::string_view to_string(BootstrapOperation operation);

struct BootstrapRequestV1 {
  std::uint8_t schema_version = 1;
  BootstrapOperation operation = BootstrapOperation::ApplyUpdate;
  std::string policy_id;
  std::string artifact_digest;
  std::string receipt_path;
  std::string nonce;
  bool operator==(const BootstrapRequestV1&) const = default;

  static ReadResult<BootstrapRequestV1> deserialize(std::string_view bytes);
};

// Length, digest, signature and key id are handed to verification::read_and_verify together with
// the path, which is used exactly as written.
struct SignedManifestReferenceV1 {
  std::string path;
  std::uint64_t byte_length = 0;
  std::string sha256;
  std::string signature;
  std::string signing_key_id;
  bool operator==(const SignedManifestReferenceV1&) const = default;
};

// Deserializing establishes only the form. policy::resolve_artifact compares the version and the
// id and checks the expiry before it follows the manifest reference.
struct VerifiedPolicyV1 {
  std::uint8_t schema_version = 1;
  std::string policy_id;
  std::string expires_at;
  SignedManifestReferenceV1 manifest;
  bool operator==(const VerifiedPolicyV1&) const = default;

  static ReadResult<VerifiedPolicyV1> deserialize(std::string_view bytes);
};

struct DesktopArtifactV1 {
  std::string format;
  std::string url;
  std::string direct_installer_url;
  std::uint64_t byte_length = 0;
  std::string sha256;
  std::string signature;
  std::string signing_key_id;
  std::string sbom_url;
  std::string provenance_url;
  std::optional<std::string> os_signing_identity;
  bool operator==(const DesktopArtifactV1&) const = default;

  static DesktopArtifactV1 clone(const DesktopArtifactV1& artifact) { return artifact; }
};

struct DesktopChannelManifestV1 {
  std::uint8_t schema_version = 1;
  std::string channel;
  std::string desktop_version;
  std::string cli_version;
  std::string source_commit;
  std::string published_at;
  // Holds one artifact per platform key; resolve_artifact looks up "linux-x64".
  std::map<std::string, DesktopArtifactV1> artifacts;  // ordered by key, bytewise
  bool operator==(const DesktopChannelManifestV1&) const = default;

  static ReadResult<DesktopChannelManifestV1> deserialize(std::string_view bytes);
};

// True exactly for "stable", "rc" and "staging".
bool is_desktop_release_channel(std::string_view text);

}  // namespace orvane::contracts
