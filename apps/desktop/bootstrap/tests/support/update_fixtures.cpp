/*
 * Builds the on-disk and served state that the update path consumes, and runs the desktop program
 * against it. Data flows in one direction: tar entries become a tar, then a zstd frame, then a
 * signed artifact; its hash, size and signature go into a manifest, which is signed in turn and
 * referenced by a policy file. make_offer_of_archive ties these steps to an install root and a
 * server handler. Helpers that sign need the file on disk first, because signing is done by the
 * external minisign tool. Failed steps surface as exceptions.
 */
#include "support/update_fixtures.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sys/sysmacros.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <nlohmann/json.hpp>
#include <cstdlib>
#include <stdexcept>

#include "base/sha256.hpp"
#include "core/build_config.hpp"
#include "core/policy.hpp"
#include "support/request_fixtures.hpp"

namespace orvane::testing {

namespace {

using Json = nlohmann::ordered_json;

void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

// Write callback for libarchive. The return value is the number of bytes consumed, so returning
// the full size reports the whole block as taken.
la_ssize_t append_to_string(struct archive*, void* user, const void* data, size_t size) {
  static_cast<std::string*>(user)->append(static_cast<const char*>(data), size);
  return static_cast<la_ssize_t>(size);
}

}  // namespace

stdfs::path release_secret_key() { return fixture("release-key/minisign.key"); }
std::string release_key_id() { return std::string(build::kReleaseSigningKeyId); }

// The signature passes through a sibling file that is read and then deleted, so only the text
// survives. A file already named like `file` plus ".minisig" is lost.
std::string minisign_sign(const stdfs::path& file, bool prehashed, const stdfs::path& secret_key,
                          const std::string& trusted_comment) {
  stdfs::path signature = file;
  // += extends the last path component, giving orvane-1.1.0.tar.zst.minisig; /= would have made a
  // child path instead.
  signature += ".minisig";
  std::vector<std::string> args{"-S", "-s", (secret_key.empty() ? release_secret_key() : secret_key).string(),
                                "-m", file.string(), "-x", signature.string(), "-t", trusted_comment};
  if (!prehashed) args.push_back("-l");
  RunResult result = run("/usr/bin/minisign", args);
  check(result.status == 0, "minisign -S failed: " + result.err);
  std::string text = read_text(signature);
  stdfs::remove(signature);
  return text;
}

stdfs::path minisign_generate_key(const stdfs::path& directory) {
  stdfs::create_directories(directory);
  stdfs::path secret = directory / "other.key";
  // -W leaves the key without a password, which minisign_sign depends on because it passes none.
  // minisign refuses to overwrite an existing secret key unless forced, so a second call for the
  // same directory throws.
  RunResult result = run("/usr/bin/minisign",
                         {"-G", "-W", "-p", (directory / "other.key.pub").string(), "-s", secret.string()});
  check(result.status == 0, "minisign -G failed: " + result.err);
  return secret;
}

std::string make_tar(const std::vector<TarEntry>& entries) {
  std::string out;
  struct archive* writer = archive_write_new();
  check(archive_write_set_format_pax_restricted(writer) == ARCHIVE_OK, "tar format");
  // Stops the last block from being padded to the full block size, so the string ends right after
  // the end-of-archive marker. Like the format, it has to be set before the archive is opened.
  check(archive_write_set_bytes_in_last_block(writer, 1) == ARCHIVE_OK, "tar block");
  // `out` is handed over by address, so it must stay in place until the writer is closed.
  check(archive_write_open(writer, &out, nullptr, append_to_string, nullptr) == ARCHIVE_OK, "tar open");
  for (const TarEntry& item : entries) {
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, item.path.c_str());
    archive_entry_set_mtime(entry, item.mtime, 0);
    archive_entry_set_perm(entry, item.mode);
    switch (item.kind) {
      case TarEntry::Kind::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        // The size goes into the header, which precedes the data in a tar, so it must be known
        // before archive_write_header.
        archive_entry_set_size(entry, static_cast<la_int64_t>(item.content.size()));
        break;
      case TarEntry::Kind::Directory:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case TarEntry::Kind::Symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, item.link_target.c_str());
        break;
      case TarEntry::Kind::Hardlink:
        // In libarchive a hard link is a regular entry that also has a link name. No data follows
        // it, hence the zero size.
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, item.link_target.c_str());
        archive_entry_set_size(entry, 0);
        break;
      case TarEntry::Kind::Fifo:
        archive_entry_set_filetype(entry, AE_IFIFO);
        break;
      case TarEntry::Kind::CharDevice:
        archive_entry_set_filetype(entry, AE_IFCHR);
        archive_entry_set_rdev(entry, makedev(1, 3));  // as /dev/null
        break;
      case TarEntry::Kind::BlockDevice:
        archive_entry_set_filetype(entry, AE_IFBLK);
        archive_entry_set_rdev(entry, makedev(7, 0));  // as /dev/loop0
        break;
    }
    // Anything but ARCHIVE_OK throws, so an entry that libarchive accepts only with a warning
    // fails here too.
    check(archive_write_header(writer, entry) == ARCHIVE_OK, "tar header: " + item.path);
    // Only regular files have a body; `content` set on another kind is ignored, and an empty file
    // is complete with its header.
    if (item.kind == TarEntry::Kind::File && !item.content.empty()) {
      check(archive_write_data(writer, item.content.data(), item.content.size()) ==
                static_cast<la_ssize_t>(item.content.size()),
            "tar data");
    }
    archive_entry_free(entry);
  }
  // Closing flushes buffered bytes and the end-of-archive marker through the callback, so `out` is
  // complete only after this call.
  check(archive_write_close(writer) == ARCHIVE_OK, "tar close");
  archive_write_free(writer);
  return out;
}

std::string zstd_compress(const std::string& bytes, int level) {
  // Sized for the worst case, so the single compression call cannot run out of room; the string is
  // cut to the real length afterwards.
  std::string out(ZSTD_compressBound(bytes.size()), '\0');
  // With a content checksum, as the zstd tool writes by default.
  ZSTD_CCtx* context = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, level);
  ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, 1);
  std::size_t size = ZSTD_compress2(context, out.data(), out.size(), bytes.data(), bytes.size());
  ZSTD_freeCCtx(context);
  // ZSTD_compress2 returns either a length or an error code in the same integer, so this test must
  // come before the resize.
  check(!ZSTD_isError(size), "zstd");
  out.resize(size);
  return out;
}

std::vector<TarEntry> release_entries(const std::string& desktop_content, const std::vector<TarEntry>& extra) {
  std::vector<TarEntry> entries{
      {"orvane-desktop", TarEntry::Kind::File, desktop_content, 0755, {}},
      {"orvane-cli", TarEntry::Kind::File, read_text(standin("orvane-cli")), 0755, {}},
  };
  // Extras follow the two standard entries and are not compared with them: an extra named
  // orvane-cli yields an archive with that name twice.
  entries.insert(entries.end(), extra.begin(), extra.end());
  return entries;
}

// The file is written before minisign_sign reads it, while the hash comes from the same bytes in
// memory.
Artifact write_artifact(const stdfs::path& file, const std::string& bytes, bool prehashed) {
  write_text(file, bytes);
  return Artifact{file, bytes, crypto::sha256_hex(bytes), minisign_sign(file, prehashed)};
}

// Only `url` is meant to be fetched; the other addresses use the reserved .invalid domain, which
// never resolves. os_signing_identity is left unset.
contracts::DesktopArtifactV1 artifact_record(const Artifact& artifact, const std::string& url) {
  contracts::DesktopArtifactV1 record;
  record.format = "linux-tar-zst-v1";
  record.url = url;
  record.direct_installer_url = "https://downloads.invalid/orvane-setup";
  record.byte_length = artifact.bytes.size();
  record.sha256 = artifact.sha256;
  record.signature = artifact.signature;
  record.signing_key_id = release_key_id();
  record.sbom_url = "https://downloads.invalid/sbom.json";
  record.provenance_url = "https://downloads.invalid/provenance.json";
  return record;
}

namespace {

// ordered_json keeps insertion order, so the keys appear in the text in the order assigned here.
Json artifact_object(const contracts::DesktopArtifactV1& artifact) {
  Json json;
  json["format"] = artifact.format;
  json["url"] = artifact.url;
  json["directInstallerUrl"] = artifact.direct_installer_url;
  json["byteLength"] = artifact.byte_length;
  json["sha256"] = artifact.sha256;
  json["signature"] = artifact.signature;
  json["signingKeyId"] = artifact.signing_key_id;
  json["sbomUrl"] = artifact.sbom_url;
  json["provenanceUrl"] = artifact.provenance_url;
  // A missing identity is written as an explicit null; the key itself is always present.
  json["osSigningIdentity"] = artifact.os_signing_identity ? Json(*artifact.os_signing_identity) : Json(nullptr);
  return json;
}

}  // namespace

std::string artifact_json(const contracts::DesktopArtifactV1& artifact) { return artifact_object(artifact).dump(2); }

std::string manifest_json(const contracts::DesktopChannelManifestV1& manifest) {
  Json json;
  json["schemaVersion"] = manifest.schema_version;
  json["channel"] = manifest.channel;
  json["desktopVersion"] = manifest.desktop_version;
  json["cliVersion"] = manifest.cli_version;
  json["sourceCommit"] = manifest.source_commit;
  json["publishedAt"] = manifest.published_at;
  // Starting from an object makes a manifest without artifacts print {} where a default Json would
  // print null.
  Json artifacts = Json::object();
  for (const auto& [key, artifact] : manifest.artifacts) artifacts[key] = artifact_object(artifact);
  json["artifacts"] = artifacts;
  return json.dump(2) + "\n";
}

// Leaves schema_version at the record's own default and lists a single artifact, under linux-x64.
contracts::DesktopChannelManifestV1 manifest_record(const std::string& desktop_version,
                                                    const contracts::DesktopArtifactV1& artifact) {
  contracts::DesktopChannelManifestV1 manifest;
  manifest.channel = "stable";
  manifest.desktop_version = desktop_version;
  manifest.cli_version = "1.5.0";
  manifest.source_commit = std::string(40, 'c');
  manifest.published_at = "2026-11-30T12:00:00Z";
  manifest.artifacts["linux-x64"] = artifact;
  return manifest;
}

PolicyFiles write_policy(const stdfs::path& home, const std::string& policy_id, const std::string& manifest_text,
                         const std::string& expires_at, const std::string& manifest_name) {
  PolicyFiles files;
  files.manifest = policy::manifests_directory(home) / manifest_name;
  // The manifest must be on disk before it is signed below. Length, hash and signature all
  // describe this exact text, so changing the file later breaks the match with the policy.
  write_text(files.manifest, manifest_text);
  Json reference;
  reference["path"] = files.manifest.string();
  reference["byteLength"] = manifest_text.size();
  reference["sha256"] = crypto::sha256_hex(manifest_text);
  reference["signature"] = minisign_sign(files.manifest);
  reference["signingKeyId"] = release_key_id();
  Json policy;
  policy["schemaVersion"] = 1;
  policy["policyId"] = policy_id;
  policy["expiresAt"] = expires_at;
  policy["manifest"] = reference;
  // The local variable `policy` does not hide the namespace here, since a name before :: is looked
  // up only among namespaces, types and templates.
  files.policy = policy::policy_file_path(home, policy_id);
  write_text(files.policy, policy.dump(2) + "\n", 0600);
  return files;
}

// Creates the directories and links first and the receipt last. Creating a symlink that exists
// throws, so a home can be given only one install.
InstallLayout make_install(const stdfs::path& home, const InstallOptions& options) {
  InstallLayout layout;
  layout.home = home;
  layout.root = home / ".local" / "share" / "orvane";
  layout.releases = layout.root / "releases";
  std::string digest(64, 'a');
  // The directory name joins the version and the first 12 digest characters, for example
  // 1.0.0-aaaaaaaaaaaa. The receipt repeats the full digest as the artifact hash and in the
  // retained version.
  layout.active = layout.releases / (options.version + "-" + digest.substr(0, 12));
  stdfs::create_directories(layout.active);
  stdfs::create_symlink(desktop_exe(), layout.active / "orvane-desktop");
  stdfs::copy_file(standin("orvane-cli"), layout.active / "orvane-cli");
  stdfs::create_symlink(layout.active, layout.root / "current");

  stdfs::path current = layout.root / "current";
  contracts::NativeInstallReceiptV1& receipt = layout.receipt;
  receipt.schema_version = 1;
  receipt.owner = "native";
  receipt.bundle_id = std::string(build::kBundleId);
  receipt.desktop_version = options.version;
  receipt.cli_version = "1.4.0";
  receipt.platform = "linux";
  receipt.arch = "x86_64";
  receipt.channel = "stable";
  receipt.install_root = layout.root.string();
  stdfs::path bootstrapper = options.bootstrapper_through_current ? current / "orvane-desktop" : desktop_exe();
  receipt.executable_path = bootstrapper.string();
  receipt.bootstrapper_path = bootstrapper.string();
  receipt.cli_path = (options.cli_path ? *options.cli_path : current / "orvane-cli").string();
  receipt.artifact_sha256 = digest;
  receipt.signing_key_id = release_key_id();
  receipt.installed_entries = {{layout.root.string(), contracts::NativeInstalledEntryKind::Directory, std::nullopt,
                                std::nullopt}};
  // Names the versioned directory itself, not `current`, so the entry stays valid when that link
  // is moved.
  receipt.retained_versions = {{options.version, layout.active.string(), digest}};
  receipt.update_state = "idle";
  receipt.installed_at = "2026-12-01T10:00:00Z";
  write_install_receipt(layout);
  return layout;
}

// Replaces the receipt file with layout.receipt, so a test can edit the record in memory and call
// this again.
void write_install_receipt(const InstallLayout& layout) {
  write_text(layout.root / "install-receipt.json",
             contracts::NativeInstallReceiptV1::serialize(layout.receipt) + "\n", 0600);
}

// Reads from disk and ignores layout.receipt, so it shows changes made by a program run since the
// layout was built.
contracts::NativeInstallReceiptV1 read_install_receipt(const InstallLayout& layout) {
  auto receipt = contracts::NativeInstallReceiptV1::deserialize(read_text(layout.root / "install-receipt.json"));
  check(receipt.ok(), "the install receipt does not parse");
  return receipt.value();
}

stdfs::path write_update_request(const stdfs::path& home, const std::string& policy_id, const std::string& digest,
                                 const std::string& name) {
  // dump() turns each value into a JSON literal: policy-stable-0001 is passed on with its
  // surrounding quotes, and special characters are escaped.
  Json id = policy_id;
  Json artifact_digest = digest;
  return write_request(home, name,
                       request_json(home, fresh_nonce(), "apply-update",
                                    {{"policyId", id.dump()}, {"artifactDigest", artifact_digest.dump()}}));
}

std::map<std::string, std::optional<std::string>> fault_injection_env(
    const std::map<std::string, std::string>& settings) {
  std::map<std::string, std::optional<std::string>> env;
  env["LD_PRELOAD"] = ORVANE_FAULT_INJECTION_LIB;
  const char* asan = std::getenv("ASAN_OPTIONS");
  // AddressSanitizer aborts at startup if another library is loaded ahead of its runtime, as
  // LD_PRELOAD does. Existing options stay in front: detect_leaks=0 becomes
  // detect_leaks=0:verify_asan_link_order=0, and an unset or empty variable adds no leading colon.
  env["ASAN_OPTIONS"] = (asan && *asan ? std::string(asan) + ":" : std::string()) + "verify_asan_link_order=0";
  // Applied last, so a setting with the same name replaces either value above.
  for (const auto& [name, value] : settings) env[name] = value;
  return env;
}

RunResult run_apply_update(const stdfs::path& home, const stdfs::path& request,
                           const std::map<std::string, std::optional<std::string>>& env) {
  RunOptions options = home_env(home);
  // Entries in `env` win over those from home_env.
  for (const auto& [name, value] : env) options.env[name] = value;
  return run(desktop_exe(), {"apply-update", "--request", request.string()}, options);
}

UpdateOffer make_offer(const TempDir& temp, TlsServer& server, const std::string& version,
                       const std::vector<TarEntry>& entries, const InstallOptions& options) {
  return make_offer_of_archive(temp, server, version, zstd_compress(make_tar(entries)), options);
}

// `version` is the one on offer; the installed one comes from options.version. The archive bytes
// are used unchanged, so malformed archives can be offered with a matching hash and signature.
UpdateOffer make_offer_of_archive(const TempDir& temp, TlsServer& server, const std::string& version,
                                  const std::string& archive, const InstallOptions& options) {
  UpdateOffer offer;
  stdfs::path home = temp / "home";
  offer.install = make_install(home, options);
  offer.artifact = write_artifact(temp / "artifacts" / ("orvane-" + version + ".tar.zst"), archive);
  std::string path = "/releases/orvane-" + version + ".tar.zst";
  std::string body = offer.artifact.bytes;
  // Path and body are captured by value because the handler outlives this function's locals. Other
  // paths get a 404.
  server.set_handler([path, body](const RecordedRequest& request, int& status, std::string& out) {
    if (request.path == path) {
      status = 200;
      out = body;
    } else {
      status = 404;
    }
  });
  // The URL must end in the same `path` the handler compares with, or the download gets the 404.
  offer.record = artifact_record(offer.artifact, server.origin() + path);
  offer.manifest = manifest_record(version, offer.record);
  write_policy(home, offer.policy_id, manifest_json(offer.manifest));
  return offer;
}

// Reads the link without following it, so a dangling link still yields its text. A missing path
// and a path that is not a link both give nullopt.
std::optional<std::string> link_text(const stdfs::path& link) {
  std::error_code error;
  auto target = stdfs::read_symlink(link, error);
  if (error) return std::nullopt;
  return target.string();
}

}  // namespace orvane::testing
