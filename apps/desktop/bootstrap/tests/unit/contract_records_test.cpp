// Strict readers of the request, the update policy, the channel manifest and its artifacts.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "agent/receipts.hpp"
#include "agent/request.hpp"
#include "contracts/json.hpp"
#include "contracts/records.hpp"
#include "desktop/session.hpp"
#include "desktop/sidecar.hpp"
#include "desktop/updates.hpp"

namespace orvane::contracts {
namespace {

// An object's members as key and raw JSON value, in document order.
using Members = std::vector<std::pair<std::string, std::string>>;

// The value text is pasted in unquoted and unchecked, so callers add the quotes for strings
// themselves and can also write broken or repeated members. For example, the pairs a with 1 and b
// with "x" (quotes included) give {"a":1,"b":"x"}.
std::string object(const Members& members) {
  std::string out = "{";
  for (const auto& [key, raw] : members) {
    // The text is longer than the opening brace only once a member has been written, so the first
    // member gets no comma and an empty list gives {}.
    if (out.size() > 1) out += ",";
    out += "\"" + key + "\":" + raw;
  }
  return out + "}";
}

// The members with `key` set to `raw` (replaced in place, else appended).
Members with(Members members, const std::string& key, const std::string& raw) {
  // The list was taken by value, so the caller's copy stays as it was. Only the first member with
  // the key is changed, and it keeps its place in the order.
  for (auto& member : members) {
    if (member.first == key) {
      member.second = raw;
      return members;
    }
  }
  members.emplace_back(key, raw);
  return members;
}

// Removes each member with that key; a key that is not there leaves the list unchanged, so a
// misspelt name would quietly test the full document.
Members without(Members members, const std::string& key) {
  std::erase_if(members, [&](const auto& member) { return member.first == key; });
  return members;
}

// The members with one more `key`, also when it is already there.
Members plus(Members members, const std::string& key, const std::string& raw) {
  // No search for an existing member, unlike with(): this is how the cases produce a repeated key.
  members.emplace_back(key, raw);
  return members;
}

// The parentheses matter: they make 64 copies of 'a', the length of a SHA-256 digest in hex.
// Braces would make a string of two characters.
const std::string kDigest(64, 'a');

// A request the reader accepts, with its full set of six keys. The cases start from it and change
// one thing, so a refusal can be traced to that change. Strings carry their own quotes because
// object() adds none.
Members request_members() {
  return {{"schemaVersion", "1"},
          {"operation", "\"uninstall\""},
          {"policyId", "\"policy-0001\""},
          {"artifactDigest", "\"" + kDigest + "\""},
          {"receiptPath", "\"/home/u/.local/share/orvane/install-receipt.json\""},
          {"nonce", "\"0123456789abcdef0123456789abcdef\""}};
}

// The manifest reference that sits inside a policy. The doubled backslash in the signature puts a
// JSON escape into the document, which the reader has to turn into a real line feed.
Members reference_members() {
  return {{"path", "\"/home/u/.orvane/update/manifests/stable.json\""},
          {"byteLength", "1234"},
          {"sha256", "\"" + kDigest + "\""},
          {"signature", "\"untrusted comment: x\\nRUQ...\""},
          {"signingKeyId", "\"orvane-release-5F8AAC2295376776-1\""}};
}

// Taking the reference as a parameter lets a case plant its fault one level down, inside manifest,
// while the policy around it stays valid.
Members policy_members(const Members& reference = reference_members()) {
  return {{"schemaVersion", "1"},
          {"policyId", "\"policy-0001\""},
          {"expiresAt", "\"2027-01-01T00:00:00Z\""},
          {"manifest", object(reference)}};
}

// The url can be chosen so that a test can tell two artifacts apart after reading.
// osSigningIdentity is null here, which makes this the null case in
// AbsentAndNullOptionalTextReadAlike.
Members artifact_members(const std::string& url = "https://downloads.example/orvane.tar.zst") {
  return {{"format", "\"linux-tar-zst-v1\""},
          {"url", "\"" + url + "\""},
          {"directInstallerUrl", "\"https://downloads.example/install\""},
          {"byteLength", "42"},
          {"sha256", "\"" + kDigest + "\""},
          {"signature", "\"untrusted comment: y\\nRUQ...\""},
          {"signingKeyId", "\"orvane-release-5F8AAC2295376776-1\""},
          {"sbomUrl", "\"https://downloads.example/sbom.json\""},
          {"provenanceUrl", "\"https://downloads.example/provenance.json\""},
          {"osSigningIdentity", "null"}};
}

// The artifacts come in as raw JSON text and not as members, so a case can pass {}, [] or null, or
// an object that names a platform twice.
Members manifest_members(const std::string& artifacts = object({{"linux-x64", object(artifact_members())}})) {
  return {{"schemaVersion", "1"},
          {"channel", "\"stable\""},
          {"desktopVersion", "\"0.2.0\""},
          {"cliVersion", "\"1.5.0\""},
          {"sourceCommit", "\"0123456789abcdef0123456789abcdef01234567\""},
          {"publishedAt", "\"2026-12-01T10:00:00Z\""},
          {"artifacts", artifacts}};
}

std::string manifest_with_artifact(const Members& artifact) {
  return object(manifest_members(object({{"linux-x64", object(artifact)}})));
}

// One row of the table: the document goes through reader, and only acceptance is compared. The
// name is for the failure message.
struct ReaderCase {
  std::string name;
  std::function<bool(std::string_view)> reader;
  std::string document;
  bool accepted;
};

// These wrappers reduce results of different record types to a bool, so one table can hold cases
// for all three readers.
bool reads_request(std::string_view bytes) { return BootstrapRequestV1::deserialize(bytes).ok(); }
bool reads_policy(std::string_view bytes) { return VerifiedPolicyV1::deserialize(bytes).ok(); }
bool reads_manifest(std::string_view bytes) { return DesktopChannelManifestV1::deserialize(bytes).ok(); }

// The readers judge shape and not meaning: an empty nonce, schemaVersion 2 or a byteLength of 0 is
// accepted, while a missing, unknown or repeated key, or a value of the wrong type, is refused at
// each level of nesting. There are two exceptions. Platform names under artifacts are free, even
// empty, and osSigningIdentity may be absent or null, though not given twice.
TEST(ContractReaders, AcceptAndRefuseByTheStrictRules) {
  // Kept as text because the first cases edit the document itself: white space around it,
  // characters after it, or its last brace cut off.
  const std::string request = object(request_members());
  // Integer fields go by spelling as well as value: 1.0, 1e0 and -0 are refused although they
  // equal 1 or 0. The limits are those of the types: 255 fits in 8 bits and 256 does not;
  // 18446744073709551615 is 2^64 - 1, and one more overflows. The NUL case gives its length, since
  // a plain literal would end at the first NUL and add nothing to the request.
  const std::vector<ReaderCase> cases = {
      // The request as a whole document.
      {"request", reads_request, request, true},
      {"request after white space, followed by white space", reads_request, " \t\r\n" + request + "\n \t\r", true},
      {"request followed by another character", reads_request, request + "x", false},
      {"request followed by a second value", reads_request, request + "{}", false},
      {"request followed by a NUL byte and text", reads_request, request + std::string("\0{}", 3), false},
      {"request after a byte order mark", reads_request, "\xEF\xBB\xBF" + request, false},
      {"request that is an array", reads_request, "[" + request + "]", false},
      {"empty document", reads_request, "", false},
      {"request cut short", reads_request, request.substr(0, request.size() - 1), false},
      // Keys.
      {"request with a seventh key", reads_request, object(plus(request_members(), "comment", "\"x\"")), false},
      {"request with a key in another letter case", reads_request,
       object(plus(without(request_members(), "schemaVersion"), "SchemaVersion", "1")), false},
      {"request with a repeated key", reads_request,
       object(plus(request_members(), "nonce", "\"fedcba9876543210fedcba9876543210\"")), false},
      {"request with a repeated key of the same value", reads_request,
       object(plus(request_members(), "policyId", "\"policy-0001\"")), false},
      {"request without nonce", reads_request, object(without(request_members(), "nonce")), false},
      {"request with nonce null", reads_request, object(with(request_members(), "nonce", "null")), false},
      {"request with an empty nonce", reads_request, object(with(request_members(), "nonce", "\"\"")), true},
      {"request with a number as policyId", reads_request, object(with(request_members(), "policyId", "12345678")),
       false},
      {"request with invalid UTF-8 in a text", reads_request,
       object(with(request_members(), "policyId", "\"policy-\xC3\x28\"")), false},
      // The operation.
      {"operation apply-update", reads_request, object(with(request_members(), "operation", "\"apply-update\"")), true},
      {"operation with a capital first letter", reads_request,
       object(with(request_members(), "operation", "\"Uninstall\"")), false},
      {"operation not listed", reads_request, object(with(request_members(), "operation", "\"remove\"")), false},
      {"operation that is not a string", reads_request, object(with(request_members(), "operation", "1")), false},
      // schemaVersion, an unsigned 8-bit integer.
      {"schemaVersion 0", reads_request, object(with(request_members(), "schemaVersion", "0")), true},
      {"schemaVersion 2", reads_request, object(with(request_members(), "schemaVersion", "2")), true},
      {"schemaVersion 255", reads_request, object(with(request_members(), "schemaVersion", "255")), true},
      {"schemaVersion 256", reads_request, object(with(request_members(), "schemaVersion", "256")), false},
      {"schemaVersion -1", reads_request, object(with(request_members(), "schemaVersion", "-1")), false},
      {"schemaVersion -0", reads_request, object(with(request_members(), "schemaVersion", "-0")), false},
      {"schemaVersion 1.0", reads_request, object(with(request_members(), "schemaVersion", "1.0")), false},
      {"schemaVersion 1e0", reads_request, object(with(request_members(), "schemaVersion", "1e0")), false},
      {"schemaVersion as a string", reads_request, object(with(request_members(), "schemaVersion", "\"1\"")), false},
      {"schemaVersion null", reads_request, object(with(request_members(), "schemaVersion", "null")), false},

      // The policy and its manifest reference.
      {"policy", reads_policy, object(policy_members()), true},
      {"policy with schemaVersion 2", reads_policy, object(with(policy_members(), "schemaVersion", "2")), true},
      {"policy with schemaVersion 256", reads_policy, object(with(policy_members(), "schemaVersion", "256")), false},
      {"policy with an extra key", reads_policy, object(plus(policy_members(), "signature", "\"x\"")), false},
      {"policy whose manifest lacks signingKeyId", reads_policy,
       object(policy_members(without(reference_members(), "signingKeyId"))), false},
      {"policy whose manifest has an extra key", reads_policy,
       object(policy_members(plus(reference_members(), "keyId", "\"x\""))), false},
      {"policy whose manifest repeats a key", reads_policy,
       object(policy_members(plus(reference_members(), "byteLength", "1234"))), false},
      {"policy whose manifest is null", reads_policy, object(with(policy_members(), "manifest", "null")), false},
      {"policy whose manifest is a string", reads_policy, object(with(policy_members(), "manifest", "\"m\"")), false},
      {"policy with expiresAt null", reads_policy, object(with(policy_members(), "expiresAt", "null")), false},
      // byteLength, an unsigned 64-bit integer.
      {"byteLength 0", reads_policy, object(policy_members(with(reference_members(), "byteLength", "0"))), true},
      {"byteLength 18446744073709551615", reads_policy,
       object(policy_members(with(reference_members(), "byteLength", "18446744073709551615"))), true},
      {"byteLength 18446744073709551616", reads_policy,
       object(policy_members(with(reference_members(), "byteLength", "18446744073709551616"))), false},
      {"byteLength -1", reads_policy, object(policy_members(with(reference_members(), "byteLength", "-1"))), false},
      {"byteLength 1.5", reads_policy, object(policy_members(with(reference_members(), "byteLength", "1.5"))), false},
      {"byteLength 12.0", reads_policy, object(policy_members(with(reference_members(), "byteLength", "12.0"))), false},
      {"byteLength 1e3", reads_policy, object(policy_members(with(reference_members(), "byteLength", "1e3"))), false},
      {"byteLength as a string", reads_policy,
       object(policy_members(with(reference_members(), "byteLength", "\"1234\""))), false},

      // The manifest and its artifacts.
      {"manifest", reads_manifest, object(manifest_members()), true},
      {"manifest with schemaVersion 2", reads_manifest, object(with(manifest_members(), "schemaVersion", "2")), true},
      {"manifest with schemaVersion 256", reads_manifest, object(with(manifest_members(), "schemaVersion", "256")),
       false},
      {"manifest with an extra key", reads_manifest, object(plus(manifest_members(), "notes", "\"x\"")), false},
      {"manifest without publishedAt", reads_manifest, object(without(manifest_members(), "publishedAt")), false},
      {"manifest with empty artifacts", reads_manifest, object(manifest_members("{}")), true},
      {"manifest with artifacts as an array", reads_manifest, object(manifest_members("[]")), false},
      {"manifest with artifacts null", reads_manifest, object(manifest_members("null")), false},
      {"artifact under an empty platform key", reads_manifest,
       object(manifest_members(object({{"", object(artifact_members())}}))), true},
      {"artifact under another platform key with an extra key", reads_manifest,
       object(manifest_members(object({{"linux-x64", object(artifact_members())},
                                       {"darwin-arm64", object(plus(artifact_members(), "notes", "\"x\""))}}))),
       false},
      {"artifact that is not an object", reads_manifest, object(manifest_members(object({{"linux-x64", "\"x\""}}))),
       false},
      {"artifact without osSigningIdentity", reads_manifest,
       manifest_with_artifact(without(artifact_members(), "osSigningIdentity")), true},
      {"artifact with an osSigningIdentity", reads_manifest,
       manifest_with_artifact(with(artifact_members(), "osSigningIdentity", "\"orvane-release-5F8AAC2295376776-1\"")),
       true},
      {"artifact with osSigningIdentity a number", reads_manifest,
       manifest_with_artifact(with(artifact_members(), "osSigningIdentity", "7")), false},
      {"artifact with osSigningIdentity null twice", reads_manifest,
       manifest_with_artifact(plus(artifact_members(), "osSigningIdentity", "null")), false},
      {"artifact without sbomUrl", reads_manifest, manifest_with_artifact(without(artifact_members(), "sbomUrl")),
       false},
      {"artifact with sbomUrl null", reads_manifest,
       manifest_with_artifact(with(artifact_members(), "sbomUrl", "null")), false},
      {"artifact with byteLength as a string", reads_manifest,
       manifest_with_artifact(with(artifact_members(), "byteLength", "\"42\"")), false},
      {"artifact with byteLength -1", reads_manifest,
       manifest_with_artifact(with(artifact_members(), "byteLength", "-1")), false},
  };
  for (const ReaderCase& c : cases) {
    EXPECT_EQ(c.reader(c.document), c.accepted) << c.name << ": " << c.document;
  }
}

// `inner` as the value of a member `k` nested `depth` objects deep, alternating with arrays.
std::string nested(std::size_t depth, const std::string& inner = "0") {
  // The closing marks are collected in opening order and reversed at the end. With depth 3 the
  // opening text is {"k":[{"k": and the reversed closing text is }]}, which gives {"k":[{"k":0}]}.
  std::string open;
  std::string close;
  for (std::size_t i = 0; i < depth; ++i) {
    // Level 0 is an object, so the document starts as the record readers expect and is not turned
    // away for being an array.
    open += i % 2 == 0 ? "{\"k\":" : "[";
    close += i % 2 == 0 ? "}" : "]";
  }
  return open + inner + std::string(close.rbegin(), close.rend());
}

// Refusing is not enough here: the readers must also return normally, because running out of stack
// would end the whole test program and not just fail one check.
TEST(ContractReaders, DeepNestingIsRefusedWithoutBuildingIt) {
  // Every strict reader, the shell's tool outputs and handoff included; each is a few levels deep.
  const std::vector<std::pair<std::string, std::function<bool(std::string_view)>>> readers = {
      {"receipt", [](std::string_view b) { return NativeInstallReceiptV1::deserialize(b).ok(); }},
      {"request", reads_request},
      {"policy", reads_policy},
      {"manifest", reads_manifest},
      {"session", [](std::string_view b) { return session::read_desktop_session(b).ok(); }},
      {"update report", [](std::string_view b) { return desktop_updates::parse_update(b).ok(); }},
      {"handoff", [](std::string_view b) { return desktop::accept_handoff(b).ok(); }},
      {"local tool receipt", [](std::string_view b) { return agent::parse_receipt(b).ok(); }},
      {"document", [](std::string_view b) { return json::parse(b).ok(); }},
  };
  // Under 1 MB of text, 300,000 levels: the value was destroyed recursively and overran the stack.
  const std::string deep = nested(300000);
  // In this document the depth sits under manifest, a key the policy reader knows, whereas the
  // first one starts with the unknown key k. A reader that stopped at unknown keys would pass the
  // first and still be caught by this one.
  const std::string deep_member =
      object(with(policy_members(), "manifest", nested(300000, object(reference_members()))));
  for (const auto& [name, reader] : readers) {
    EXPECT_FALSE(reader(deep)) << name;
    EXPECT_FALSE(reader(deep_member)) << name;
  }

  // The limit itself: a document exactly that deep is read, one level more is refused.
  EXPECT_TRUE(json::parse(nested(json::kMaxNestingDepth)).ok());
  // Each level adds one container around the inner 0, so this document has exactly one container
  // more than the limit allows.
  auto refused = json::parse(nested(json::kMaxNestingDepth + 1));
  ASSERT_FALSE(refused.ok());
  // The message is checked to show that depth was the reason, and not some other fault in the
  // document.
  EXPECT_NE(refused.error().message.find("nested deeper"), std::string::npos) << refused.error().message;
}

// The table above sees only acceptance, so a reader that mixed up two text fields would pass it.
// Here each field has a value of its own, which shows a swap.
TEST(ContractReaders, RequestFieldsAreRead) {
  auto read = BootstrapRequestV1::deserialize(object(request_members()));
  ASSERT_TRUE(read.ok()) << read.error().message;
  const BootstrapRequestV1& request = read.value();
  EXPECT_EQ(request.schema_version, 1);
  EXPECT_EQ(request.operation, BootstrapOperation::Uninstall);
  EXPECT_EQ(request.policy_id, "policy-0001");
  EXPECT_EQ(request.artifact_digest, kDigest);
  EXPECT_EQ(request.receipt_path, "/home/u/.local/share/orvane/install-receipt.json");
  EXPECT_EQ(request.nonce, "0123456789abcdef0123456789abcdef");

  // Reads the other operation too, so a reader that returned one fixed value would fail.
  auto apply = BootstrapRequestV1::deserialize(object(with(request_members(), "operation", "\"apply-update\"")));
  ASSERT_TRUE(apply.ok());
  EXPECT_EQ(apply.value().operation, BootstrapOperation::ApplyUpdate);
}

// byteLength is set to the largest 64-bit value because a detour through a double would round it
// to 2^64, and a signed type could not hold it.
TEST(ContractReaders, PolicyFieldsAreRead) {
  auto read = VerifiedPolicyV1::deserialize(
      object(policy_members(with(reference_members(), "byteLength", "18446744073709551615"))));
  ASSERT_TRUE(read.ok()) << read.error().message;
  EXPECT_EQ(read.value().policy_id, "policy-0001");
  EXPECT_EQ(read.value().expires_at, "2027-01-01T00:00:00Z");
  EXPECT_EQ(read.value().manifest.path, "/home/u/.orvane/update/manifests/stable.json");
  EXPECT_EQ(read.value().manifest.byte_length, 18446744073709551615ull);
  // The document holds a backslash and an n; the record must hold the line feed they stand for.
  EXPECT_EQ(read.value().manifest.signature, "untrusted comment: x\nRUQ...");
  EXPECT_EQ(read.value().manifest.signing_key_id, "orvane-release-5F8AAC2295376776-1");
}

// Platform keys follow another rule than record keys: a repeat is not an error, and the later
// value replaces the earlier one. Three members thus become two map entries, with linux-x64 taken
// from second.example.
TEST(ContractReaders, RepeatedPlatformKeyKeepsTheLaterArtifact) {
  // The two linux-x64 members are kept apart by darwin-arm64, so the rule has to hold for repeats
  // that are not neighbours.
  std::string artifacts = "{\"linux-x64\":" + object(artifact_members("https://first.example/a.tar.zst")) +
                          ",\"darwin-arm64\":" + object(artifact_members("https://other.example/b.tar.zst")) +
                          ",\"linux-x64\":" + object(artifact_members("https://second.example/a.tar.zst")) + "}";
  auto read = DesktopChannelManifestV1::deserialize(object(manifest_members(artifacts)));
  ASSERT_TRUE(read.ok()) << read.error().message;
  const auto& map = read.value().artifacts;
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map.at("linux-x64").url, "https://second.example/a.tar.zst");
  EXPECT_EQ(map.at("darwin-arm64").url, "https://other.example/b.tar.zst");
}

// Both spellings of "no identity" must give the same record, so later code has a single empty
// state to handle. A given string must still come through as text.
TEST(ContractReaders, AbsentAndNullOptionalTextReadAlike) {
  auto absent =
      DesktopChannelManifestV1::deserialize(manifest_with_artifact(without(artifact_members(), "osSigningIdentity")));
  auto null = DesktopChannelManifestV1::deserialize(manifest_with_artifact(artifact_members()));
  auto named = DesktopChannelManifestV1::deserialize(
      manifest_with_artifact(with(artifact_members(), "osSigningIdentity", "\"identity\"")));
  // All three results are opened with value() below, so the test stops here if one of them failed.
  ASSERT_TRUE(absent.ok() && null.ok() && named.ok());
  EXPECT_EQ(absent.value().artifacts.at("linux-x64").os_signing_identity, std::nullopt);
  // Compares the whole manifests, which would also show a difference outside the optional field.
  EXPECT_EQ(absent.value(), null.value());
  EXPECT_EQ(named.value().artifacts.at("linux-x64").os_signing_identity, "identity");

  // A reference into the manifest held by named, which lives until the end of the test. The
  // remaining fields are checked here because the table looks only at acceptance.
  const DesktopArtifactV1& artifact = named.value().artifacts.at("linux-x64");
  EXPECT_EQ(artifact.format, "linux-tar-zst-v1");
  EXPECT_EQ(artifact.direct_installer_url, "https://downloads.example/install");
  EXPECT_EQ(artifact.byte_length, 42u);
  EXPECT_EQ(artifact.sbom_url, "https://downloads.example/sbom.json");
  EXPECT_EQ(artifact.provenance_url, "https://downloads.example/provenance.json");
  // The copy must equal its source, including the identity, which is set in this artifact.
  EXPECT_EQ(DesktopArtifactV1::clone(artifact), artifact);
}

// The whole text must match one of three names. The rows cover near misses: other letter case,
// spaces at either end, one character too few (stagin) or too many (rcx), and a wrong last letter.
// The row with a NUL has an explicit length of 3, because a comparison that stopped at the NUL
// would take it for rc.
TEST(ContractReaders, ReleaseChannels) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"stable", true},   {"rc", true},       {"staging", true},
      {"Stable", false},  {"STABLE", false},  {"Rc", false},
      {"RC", false},      {"Staging", false}, {" stable", false},
      {"stable ", false}, {"rc ", false},     {"rc1", false},
      {"rcx", false},     {"r", false},       {"", false},
      {"beta", false},    {"stabl", false},   {"stagin", false},
      {"staginG", false}, {"nightly", false}, {std::string("rc\0", 3), false},
  };
  for (const auto& [text, expected] : cases) {
    // The quotes in the message make leading and trailing spaces, and the empty text, visible when
    // a row fails.
    EXPECT_EQ(is_desktop_release_channel(text), expected) << '"' << text << '"';
  }
}

}  // namespace
}  // namespace orvane::contracts
