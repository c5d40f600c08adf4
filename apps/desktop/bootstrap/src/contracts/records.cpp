/*
 * Turns contract JSON into typed records, and the install receipt back into JSON text. Each
 * deserialize hands its bytes to json::read_strict, which parses them and then runs a reader; the
 * reader wraps the object in a Record, takes out its members by key and throws ReadError to refuse
 * it. Nested objects go through the helper readers, so each level has its own key list. Readers
 * check form only: what versions, channels, dates and digests mean is left to the caller. A
 * receipt field has to agree in three places: the key list, the read and serialize.
 */
#include "contracts/records.hpp"

#include <nlohmann/json.hpp>

namespace orvane::contracts {

namespace {

using json::Record;
using json::Value;

// One list feeds both the name table and the reader's enumeration call, so writing and reading
// cannot drift apart. Its order must match the enumerators of NativeInstalledEntryKind, because
// positions are cast to the enum and back.
#define ORVANE_ENTRY_KINDS "file", "directory", "symlink", "path-entry", "shortcut", "registry-entry"
constexpr std::string_view kEntryKindNames[] = {ORVANE_ENTRY_KINDS};

NativeInstalledEntryV1 read_entry(const Value& value) {
  Record r(value, {"path", "kind", "sha256", "linkTarget"}, "installed entry");
  NativeInstalledEntryV1 entry;
  entry.path = r.text("path");
  // The position in the list becomes the enum value: "symlink" is at position 2, which is
  // NativeInstalledEntryKind::Symlink.
  entry.kind = static_cast<NativeInstalledEntryKind>(r.enumeration("kind", {ORVANE_ENTRY_KINDS}));
  entry.sha256 = r.optional_text("sha256");
  entry.link_target = r.optional_text("linkTarget");
  return entry;
}

NativeRetainedVersionV1 read_retained(const Value& value) {
  Record r(value, {"version", "path", "sha256"}, "retained version");
  // Aggregate initialisation follows the declaration order of the struct. All three members are
  // strings, so a swapped pair would still compile.
  return NativeRetainedVersionV1{r.text("version"), r.text("path"), r.text("sha256")};
}

NativeInstallReceiptV1 read_receipt_record(const Value& value) {
  // A key missing from this list makes the Record refuse a receipt that carries it, so a new field
  // must be listed here before any writer emits it.
  Record r(value, {"schemaVersion",
                   "owner",
                   "bundleId",
                   "desktopVersion",
                   "cliVersion",
                   "platform",
                   "arch",
                   "channel",
                   "installRoot",
                   "executablePath",
                   "bootstrapperPath",
                   "cliPath",
                   "artifactSha256",
                   "signingKeyId",
                   "osSigningIdentity",
                   "onboardingSessionId",
                   "installedEntries",
                   "retainedVersions",
                   "updateState",
                   "installedAt"},
           "install receipt");
  NativeInstallReceiptV1 receipt;
  // The number is stored as read and not compared with 1, so a caller that supports one version
  // only must check it.
  receipt.schema_version = r.u8("schemaVersion");
  receipt.owner = r.text("owner");
  receipt.bundle_id = r.text("bundleId");
  receipt.desktop_version = r.text("desktopVersion");
  receipt.cli_version = r.text("cliVersion");
  receipt.platform = r.text("platform");
  receipt.arch = r.text("arch");
  receipt.channel = r.text("channel");
  receipt.install_root = r.text("installRoot");
  receipt.executable_path = r.text("executablePath");
  receipt.bootstrapper_path = r.text("bootstrapperPath");
  receipt.cli_path = r.text("cliPath");
  receipt.artifact_sha256 = r.text("artifactSha256");
  receipt.signing_key_id = r.text("signingKeyId");
  receipt.os_signing_identity = r.optional_text("osSigningIdentity");
  receipt.onboarding_session_id = r.optional_text("onboardingSessionId");
  // Items keep their document order, and one refused item refuses the whole receipt, since the
  // throw leaves this function before anything is returned.
  for (const Value& item : r.array("installedEntries").items) receipt.installed_entries.push_back(read_entry(item));
  for (const Value& item : r.array("retainedVersions").items) receipt.retained_versions.push_back(read_retained(item));
  receipt.update_state = r.text("updateState");
  receipt.installed_at = r.text("installedAt");
  return receipt;
}

// An empty optional becomes JSON null, so serialize still writes the key; an empty string stays ""
// and remains distinct from no value.
nlohmann::ordered_json optional_json(const std::optional<std::string>& value) {
  if (!value) return nullptr;
  return *value;
}

SignedManifestReferenceV1 read_manifest_reference(const Value& value) {
  Record r(value, {"path", "byteLength", "sha256", "signature", "signingKeyId"}, "manifest reference");
  // The values must stay in the struct's declaration order; four of the five are strings, which
  // the compiler cannot tell apart.
  return SignedManifestReferenceV1{r.text("path"), r.u64("byteLength"), r.text("sha256"), r.text("signature"),
                                   r.text("signingKeyId")};
}

// URLs, format and length are taken as written here; policy::validate_artifact judges them once an
// artifact has been chosen.
DesktopArtifactV1 read_artifact(const Value& value) {
  Record r(value,
           {"format", "url", "directInstallerUrl", "byteLength", "sha256", "signature", "signingKeyId", "sbomUrl",
            "provenanceUrl", "osSigningIdentity"},
           "artifact");
  DesktopArtifactV1 artifact;
  artifact.format = r.text("format");
  artifact.url = r.text("url");
  artifact.direct_installer_url = r.text("directInstallerUrl");
  artifact.byte_length = r.u64("byteLength");
  artifact.sha256 = r.text("sha256");
  artifact.signature = r.text("signature");
  artifact.signing_key_id = r.text("signingKeyId");
  artifact.sbom_url = r.text("sbomUrl");
  artifact.provenance_url = r.text("provenanceUrl");
  artifact.os_signing_identity = r.optional_text("osSigningIdentity");
  return artifact;
}

}  // namespace

// Indexes the table directly, so the kind must be one of the six enumerators. Kinds set by
// read_entry are, as they come from a position in the same list.
std::string_view to_string(NativeInstalledEntryKind kind) { return kEntryKindNames[static_cast<std::size_t>(kind)]; }

std::string_view to_string(BootstrapOperation operation) {
  // Anything but ApplyUpdate is named "uninstall", so a further operation needs its own branch
  // here as well as a name in the request reader.
  return operation == BootstrapOperation::ApplyUpdate ? "apply-update" : "uninstall";
}

ReadResult<NativeInstallReceiptV1> NativeInstallReceiptV1::deserialize(std::string_view bytes) {
  // Bytes that do not parse are refused before the reader runs. Only ReadError is turned into a
  // result; other exceptions pass through to the caller.
  return json::read_strict<NativeInstallReceiptV1>(bytes, read_receipt_record);
}

std::string NativeInstallReceiptV1::serialize(const NativeInstallReceiptV1& receipt) {
  // ordered_json keeps the declaration order; its pretty layout with a two-space unit is the
  // receipt's layout (": " separators, "[]" for an empty list, lower-case \u escapes, no "/" escape).
  nlohmann::ordered_json out;
  out["schemaVersion"] = receipt.schema_version;
  out["owner"] = receipt.owner;
  out["bundleId"] = receipt.bundle_id;
  out["desktopVersion"] = receipt.desktop_version;
  out["cliVersion"] = receipt.cli_version;
  out["platform"] = receipt.platform;
  out["arch"] = receipt.arch;
  out["channel"] = receipt.channel;
  out["installRoot"] = receipt.install_root;
  out["executablePath"] = receipt.executable_path;
  out["bootstrapperPath"] = receipt.bootstrapper_path;
  out["cliPath"] = receipt.cli_path;
  out["artifactSha256"] = receipt.artifact_sha256;
  out["signingKeyId"] = receipt.signing_key_id;
  out["osSigningIdentity"] = optional_json(receipt.os_signing_identity);
  out["onboardingSessionId"] = optional_json(receipt.onboarding_session_id);
  // Created as an array explicitly, because a default-constructed value is null and an empty list
  // would then be written as "null" instead of "[]".
  nlohmann::ordered_json entries = nlohmann::ordered_json::array();
  for (const auto& entry : receipt.installed_entries) {
    nlohmann::ordered_json item;
    item["path"] = entry.path;
    item["kind"] = to_string(entry.kind);
    item["sha256"] = optional_json(entry.sha256);
    item["linkTarget"] = optional_json(entry.link_target);
    entries.push_back(std::move(item));
  }
  out["installedEntries"] = std::move(entries);
  nlohmann::ordered_json retained = nlohmann::ordered_json::array();
  for (const auto& version : receipt.retained_versions) {
    nlohmann::ordered_json item;
    item["version"] = version.version;
    item["path"] = version.path;
    item["sha256"] = version.sha256;
    retained.push_back(std::move(item));
  }
  out["retainedVersions"] = std::move(retained);
  out["updateState"] = receipt.update_state;
  out["installedAt"] = receipt.installed_at;
  // Non-ASCII text is written as UTF-8, not escaped. With the strict handler, a string that is not
  // valid UTF-8 makes dump throw nlohmann's type_error, so this call can fail by exception
  // although it returns a plain string.
  return out.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
}

ReadResult<BootstrapRequestV1> BootstrapRequestV1::deserialize(std::string_view bytes) {
  return json::read_strict<BootstrapRequestV1>(bytes, [](const Value& value) {
    Record r(value, {"schemaVersion", "operation", "policyId", "artifactDigest", "receiptPath", "nonce"},
             "bootstrap request");
    BootstrapRequestV1 request;
    request.schema_version = r.u8("schemaVersion");
    // The names stand in enumerator order: "apply-update" is position 0, ApplyUpdate, and
    // "uninstall" is position 1, Uninstall.
    request.operation = static_cast<BootstrapOperation>(r.enumeration("operation", {"apply-update", "uninstall"}));
    request.policy_id = r.text("policyId");
    request.artifact_digest = r.text("artifactDigest");
    request.receipt_path = r.text("receiptPath");
    request.nonce = r.text("nonce");
    return request;
  });
}

ReadResult<VerifiedPolicyV1> VerifiedPolicyV1::deserialize(std::string_view bytes) {
  return json::read_strict<VerifiedPolicyV1>(bytes, [](const Value& value) {
    Record r(value, {"schemaVersion", "policyId", "expiresAt", "manifest"}, "update policy");
    VerifiedPolicyV1 policy;
    policy.schema_version = r.u8("schemaVersion");
    policy.policy_id = r.text("policyId");
    // Kept as text; policy::resolve_artifact parses it and compares it with the clock.
    policy.expires_at = r.text("expiresAt");
    policy.manifest = read_manifest_reference(r.object("manifest"));
    return policy;
  });
}

ReadResult<DesktopChannelManifestV1> DesktopChannelManifestV1::deserialize(std::string_view bytes) {
  return json::read_strict<DesktopChannelManifestV1>(bytes, [](const Value& value) {
    Record r(value,
             {"schemaVersion", "channel", "desktopVersion", "cliVersion", "sourceCommit", "publishedAt", "artifacts"},
             "channel manifest");
    DesktopChannelManifestV1 manifest;
    manifest.schema_version = r.u8("schemaVersion");
    manifest.channel = r.text("channel");
    manifest.desktop_version = r.text("desktopVersion");
    manifest.cli_version = r.text("cliVersion");
    manifest.source_commit = r.text("sourceCommit");
    manifest.published_at = r.text("publishedAt");
    // A repeated platform key is not refused: the later artifact replaces the earlier one.
    for (const auto& [key, member] : r.object("artifacts").members) {
      // The members are walked directly, without a Record, because platform names are not a fixed
      // set. Each artifact is read in full, so a malformed one refuses the manifest even if it is
      // for another platform or would be replaced later.
      manifest.artifacts.insert_or_assign(key, read_artifact(member));
    }
    return manifest;
  });
}

bool is_desktop_release_channel(std::string_view text) {
  // The three names differ in length, so the size picks the single candidate to compare. The match
  // is case-sensitive: "Stable" has six characters but is refused.
  switch (text.size()) {
    case 2: return text == "rc";
    case 6: return text == "stable";
    case 7: return text == "staging";
    default: return false;
  }
}

}  // namespace orvane::contracts
