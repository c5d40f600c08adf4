#pragma once
// Fixtures of the update path: minisign signatures made by the real tool, release archives written at
// test time, an install root with one active release, and the policy, manifest and request files that
// lead to a new release served from a loopback HTTPS server.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "contracts/records.hpp"
#include "support/test_support.hpp"

namespace orvane::testing {

// The test release key (the build's default key) and its identifier.
stdfs::path release_secret_key();
std::string release_key_id();

// minisign's signature of `file`: prehashed by default, legacy ("Ed") with `prehashed` false.
std::string minisign_sign(const stdfs::path& file, bool prehashed = true, const stdfs::path& secret_key = {},
                          const std::string& trusted_comment = "release");
// A fresh key pair without a password; returns the secret key path (the public key beside it, ".pub").
stdfs::path minisign_generate_key(const stdfs::path& directory);

struct TarEntry {
  enum class Kind { File, Directory, Symlink, Hardlink, Fifo, CharDevice, BlockDevice };
  std::string path;
  Kind kind = Kind::File;
  std::string content;       // File
  unsigned mode = 0644;
  std::string link_target;   // Symlink, Hardlink
  long long mtime = 1700000000;
};

// A pax tar archive of the entries, in order, as bytes.
std::string make_tar(const std::vector<TarEntry>& entries);
// One zstd frame of the bytes, with a content checksum.
std::string zstd_compress(const std::string& bytes, int level = 3);

// A healthy release: `orvane-desktop` (regular file) and `orvane-cli` (the stand-in), plus `extra`.
std::vector<TarEntry> release_entries(const std::string& desktop_content = "desktop release\n",
                                      const std::vector<TarEntry>& extra = {});

// An archive file and what a manifest says about it.
struct Artifact {
  stdfs::path file;
  std::string bytes;
  std::string sha256;
  std::string signature;
};
Artifact write_artifact(const stdfs::path& file, const std::string& bytes, bool prehashed = true);

// The "linux-x64" artifact record for an archive served at `url`.
contracts::DesktopArtifactV1 artifact_record(const Artifact& artifact, const std::string& url);

// JSON texts of the records, written as an outside caller would.
std::string artifact_json(const contracts::DesktopArtifactV1& artifact);
std::string manifest_json(const contracts::DesktopChannelManifestV1& manifest);
contracts::DesktopChannelManifestV1 manifest_record(const std::string& desktop_version,
                                                    const contracts::DesktopArtifactV1& artifact);

// Signs and writes the manifest into `~/.orvane/update/manifests/<name>`, then the policy that names it.
struct PolicyFiles {
  stdfs::path policy;
  stdfs::path manifest;
};
PolicyFiles write_policy(const stdfs::path& home, const std::string& policy_id, const std::string& manifest_text,
                         const std::string& expires_at = "2099-01-01T00:00:00Z",
                         const std::string& manifest_name = "stable.json");

// An install root in `<home>/.local/share/orvane` with one release (1.0.0) active through `current`.
struct InstallLayout {
  stdfs::path home;
  stdfs::path root;
  stdfs::path releases;
  stdfs::path active;  // the active release directory
  contracts::NativeInstallReceiptV1 receipt;
};
struct InstallOptions {
  std::string version = "1.0.0";
  // The release's orvane-desktop: a link to the built executable (so that the real program validates
  // the receipt), and the receipt's executable and bootstrapper name it through `current`.
  bool bootstrapper_through_current = true;
  std::optional<stdfs::path> cli_path;  // default: `current/orvane-cli`
};
InstallLayout make_install(const stdfs::path& home, const InstallOptions& options = {});
// Writes the receipt into the install root (the standard receipt path).
void write_install_receipt(const InstallLayout& layout);
contracts::NativeInstallReceiptV1 read_install_receipt(const InstallLayout& layout);

// An apply-update request with a fresh nonce in `~/.orvane/run` (owner-only); returns its path.
stdfs::path write_update_request(const stdfs::path& home, const std::string& policy_id, const std::string& digest,
                                 const std::string& name = "apply.json");
// The environment that loads the fault-injection library into orvane-desktop, with `settings`
// (ORVANE_FAULT_*) added; sanitizer options are kept and told to accept the preloaded library.
std::map<std::string, std::optional<std::string>> fault_injection_env(
    const std::map<std::string, std::string>& settings);

// Runs `orvane-desktop apply-update --request <request>` for the home, with `env` added.
RunResult run_apply_update(const stdfs::path& home, const stdfs::path& request,
                           const std::map<std::string, std::optional<std::string>>& env = {});

// A complete update offer: install root, a release archive served by `server`, the signed manifest
// and the policy. `version` is the offered desktopVersion.
struct UpdateOffer {
  InstallLayout install;
  Artifact artifact;
  contracts::DesktopArtifactV1 record;
  contracts::DesktopChannelManifestV1 manifest;
  std::string policy_id = "policy-stable-0001";
};
UpdateOffer make_offer(const TempDir& temp, TlsServer& server, const std::string& version = "1.1.0",
                       const std::vector<TarEntry>& entries = release_entries(), const InstallOptions& options = {});
// The same for an archive made elsewhere (by the tar and zstd tools, say), given as its bytes.
UpdateOffer make_offer_of_archive(const TempDir& temp, TlsServer& server, const std::string& version,
                                  const std::string& archive, const InstallOptions& options = {});

// The target text of a link, or nothing.
std::optional<std::string> link_text(const stdfs::path& link);

}  // namespace orvane::testing
