// Policy and channel manifest resolution from real files under a test home, with manifests signed by
// the minisign tool.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "base/sha256.hpp"
#include "core/policy.hpp"
#include "support/update_fixtures.hpp"

namespace orvane::testing {
namespace {

using Json = nlohmann::ordered_json;

// Gives a UTC time relative to now, in the form the expiry field takes. The text carries whole
// seconds, so a caller that wants a time in the near future must leave room for the fraction that
// is lost.
std::string timestamp_in(std::chrono::seconds offset) {
  auto at = std::chrono::system_clock::now() + offset;
  std::time_t seconds = std::chrono::system_clock::to_time_t(at);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  // The text takes 20 characters and a terminator, as in 2099-01-01T00:00:00Z, so 32 bytes are
  // enough for strftime.
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// Each test starts from an artifact and a manifest that resolve, changes one thing through write()
// or directly on disk, and compares the code that resolve() gives. Because the rest stays valid,
// the code can be put down to that one change.
class PolicyResolution : public ::testing::Test {
 protected:
  // home_ is built from temp_, so temp_ has to stay declared before it. The artifact is filled in
  // completely before manifest_record receives it at the end of the body.
  PolicyResolution() : home_(temp_ / "home") {
    artifact_.format = "linux-tar-zst-v1";
    artifact_.url = "https://127.0.0.1:9/orvane.tar.zst";
    artifact_.direct_installer_url = "https://downloads.invalid/setup";
    artifact_.byte_length = 1234;
    artifact_.sha256 = std::string(64, 'b');
    artifact_.signature = "untrusted comment: x\nAAAA\ntrusted comment: x\nAAAA\n";
    artifact_.signing_key_id = release_key_id();
    artifact_.sbom_url = "https://downloads.invalid/sbom";
    artifact_.provenance_url = "https://downloads.invalid/provenance";
    manifest_ = manifest_record("1.1.0", artifact_);
  }

  // Writes the signed manifest text and a policy for it; `edit` may change the policy JSON.
  void write(const std::string& manifest_text, const std::function<void(Json&)>& edit = {}) {
    // write_policy lays down the manifest and a policy that refers to it. The edit runs after
    // that, so a test can make the reference disagree with the manifest on disk, or read the
    // manifest file while editing.
    PolicyFiles files = write_policy(home_, policy_id_, manifest_text, "2099-01-01T00:00:00Z");
    Json policy = Json::parse(read_text(files.policy));
    if (edit) edit(policy);
    write_text(files.policy, policy.dump(2) + "\n", 0600);
  }
  void write(const std::function<void(Json&)>& edit = {}) { write(manifest_json(manifest_), edit); }

  // Reduces the result to one string, so a table can hold "ok" beside the error codes. The lookup
  // uses the digest of artifact_, not that of a manifest a test has edited, which is how a changed
  // digest comes to count as not in the policy.
  std::string resolve() {
    auto resolved = policy::resolve_artifact(home_, policy_id_, artifact_.sha256);
    return resolved ? "ok" : resolved.error().code();
  }
  stdfs::path policy_path() const { return policy::policy_file_path(home_, policy_id_); }
  stdfs::path manifests() const { return policy::manifests_directory(home_); }

  TempDir temp_;
  stdfs::path home_;
  std::string policy_id_ = "policy-stable-0001";
  contracts::DesktopArtifactV1 artifact_;
  contracts::DesktopChannelManifestV1 manifest_;
};

TEST_F(PolicyResolution, ReturnsTheVerifiedManifestAndACopyOfItsArtifact) {
  // A second platform with a format that would be refused for linux-x64 does not disturb the
  // resolution: the value rules apply to the artifact that is picked.
  manifest_.artifacts["darwin-arm64"] = artifact_;
  manifest_.artifacts["darwin-arm64"].format = "something else";
  write();
  auto resolved = policy::resolve_artifact(home_, policy_id_, artifact_.sha256);
  ASSERT_TRUE(resolved) << resolved.error().to_string();
  // Comparing whole records shows that the other platform's entry also came through unchanged.
  EXPECT_EQ(resolved->first, manifest_);
  EXPECT_EQ(resolved->second, artifact_);
  // The file is named by the digest of the policy id, so the id itself does not appear in the
  // path.
  EXPECT_EQ(policy_path().filename().string(), crypto::sha256_hex(policy_id_) + ".json");
}

// The three states follow one another at the same path: nothing, a link, a directory. An absent
// file is a read failure, while an entry of the wrong kind is a path failure.
TEST_F(PolicyResolution, PolicyFileMustBeARegularFileInItsPlace) {
  EXPECT_EQ(resolve(), "policy-read-failed");  // missing

  write();
  stdfs::path real = temp_ / "elsewhere.json";
  // The valid policy moves away and the link points at it, so its content would pass and the link
  // alone is the reason for the refusal.
  stdfs::rename(policy_path(), real);
  stdfs::create_symlink(real, policy_path());
  EXPECT_EQ(resolve(), "policy-path-invalid");  // a link, even to a valid policy

  // remove takes away the link and not its target, which frees the name for the directory.
  stdfs::remove(policy_path());
  stdfs::create_directory(policy_path());
  EXPECT_EQ(resolve(), "policy-path-invalid");
}

TEST_F(PolicyResolution, PolicyContentRules) {
  write();
  std::string valid = read_text(policy_path());
  ASSERT_EQ(valid.back(), '\n');
  // This baseline matters for the table below: it shows that the unedited text passes, so each
  // refusal comes from the edit.
  ASSERT_EQ(resolve(), "ok");  // a final line feed is fine

  struct Case {
    std::string name;
    std::string text;
  };
  Json json = Json::parse(valid);
  // Works on a copy, so edits do not pile up from one case to the next.
  auto with = [&](const std::function<void(Json&)>& edit) {
    Json copy = json;
    edit(copy);
    return copy.dump();
  };
  // Dropping the line feed lets a case continue the text right after the closing brace. The
  // repeated key case also drops the brace, adds a second policyId with the same value and closes
  // the object again, so the repetition is the sole fault.
  std::string body = valid.substr(0, valid.size() - 1);
  const Case cases[] = {
      {"text after the value", body + " x"},
      {"byte order mark", "\xEF\xBB\xBF" + valid},
      {"unknown key", with([](Json& j) { j["extra"] = 1; })},
      {"repeated key", body.substr(0, body.size() - 1) + ",\"policyId\":\"policy-stable-0001\"}"},
      {"schema version 2", with([](Json& j) { j["schemaVersion"] = 2; })},
      {"policy id in another case", with([](Json& j) { j["policyId"] = "POLICY-stable-0001"; })},
      {"policy id with trailing space", with([](Json& j) { j["policyId"] = "policy-stable-0001 "; })},
      {"no offset", with([](Json& j) { j["expiresAt"] = "2099-01-01T00:00:00"; })},
      {"February 30", with([](Json& j) { j["expiresAt"] = "2099-02-30T00:00:00Z"; })},
      {"expired", with([](Json& j) { j["expiresAt"] = timestamp_in(std::chrono::seconds(-1)); })},
      {"an expiry with an offset, in the past", with([](Json& j) { j["expiresAt"] = "2020-01-01T00:00:00+02:00"; })},
  };
  // The policy file is overwritten in place, while the manifest from the first write() stays valid
  // and signed for all cases.
  for (const Case& c : cases) {
    write_text(policy_path(), c.text, 0600);
    EXPECT_EQ(resolve(), "policy-invalid") << c.name;
  }
  // The time is worked out here and not in the table, since it must still lie ahead when resolve()
  // runs. With the fraction of a second dropped, two seconds leave a margin of between one and
  // two.
  write_text(policy_path(), with([](Json& j) { j["expiresAt"] = timestamp_in(std::chrono::seconds(2)); }), 0600);
  EXPECT_EQ(resolve(), "ok") << "an expiry just ahead";
}

// Tells two stages apart by their codes: a path that breaks the placement rule is invalid, while a
// well placed path to nothing gets as far as the read.
TEST_F(PolicyResolution, ManifestPathMustNameAFileDirectlyInTheManifestsDirectory) {
  write();
  std::string name = "stable.json";
  std::string dir = manifests().string();
  stdfs::create_directories(manifests() / "sub");
  // The copy makes the path through the subdirectory lead to a real manifest, so it is refused for
  // its place and not for being absent.
  stdfs::copy_file(manifests() / name, manifests() / "sub" / name);
  struct Case {
    std::string path;
    std::string code;
  };
  // A path with a parent step is refused even when it leads back to the right directory, as with
  // /sub/../stable.json. Doubled separators and a single dot change nothing when paths are
  // compared by components, so the last case passes.
  const Case cases[] = {
      {name, "policy-path-invalid"},
      {dir + "/sub/" + name, "policy-path-invalid"},
      {dir + "/../manifests/" + name, "policy-path-invalid"},
      {dir + "/sub/../" + name, "policy-path-invalid"},
      {dir + "/.", "policy-path-invalid"},
      {dir + "/..", "policy-path-invalid"},
      {dir + "/missing.json", "policy-read-failed"},
      {dir + "//./" + name, "ok"},
  };
  for (const Case& c : cases) {
    // Writes manifest and policy afresh for the case, so the path of the case before is gone.
    write([&](Json& policy) { policy["manifest"]["path"] = c.path; });
    EXPECT_EQ(resolve(), c.code) << c.path;
  }
}

TEST_F(PolicyResolution, ManifestIsVerifiedAgainstItsReference) {
  struct Case {
    std::string name;
    std::function<void(Json&)> edit;
    std::string code;
  };
  // Each edit changes one field of the reference and leaves the manifest alone. The digest in
  // capitals denotes the same value but is still a mismatch, so the comparison is letter for
  // letter.
  const Case cases[] = {
      {"length", [](Json& p) { p["manifest"]["byteLength"] = p["manifest"]["byteLength"].get<int>() + 1; },
       "artifact-length-mismatch"},
      {"digest in upper case",
       [](Json& p) {
         std::string digest = p["manifest"]["sha256"];
         // toupper is undefined for negative values other than EOF, hence the step through
         // unsigned char.
         for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         p["manifest"]["sha256"] = digest;
       },
       "artifact-digest-mismatch"},
      {"key id", [](Json& p) { p["manifest"]["signingKeyId"] = "another-key"; }, "artifact-signing-key-unknown"},
  };
  for (const Case& c : cases) {
    write(c.edit);
    EXPECT_EQ(resolve(), c.code) << c.name;
  }
  // A legacy signature of the very same manifest is refused.
  write([&](Json& p) { p["manifest"]["signature"] = minisign_sign(manifests() / "stable.json", false); });
  // The edit ran after write_policy had stored the manifest, so the signature covers the very
  // bytes on disk and just its kind differs from the accepted one.
  EXPECT_EQ(resolve(), "artifact-signature-invalid");
}

// Every edited manifest goes through write() and so gets a matching reference and signature. It
// therefore passes verification, and what refuses it is a rule about its content.
TEST_F(PolicyResolution, ManifestContentRules) {
  struct Case {
    std::string name;
    std::function<void(contracts::DesktopChannelManifestV1&)> edit;
    std::string code;
  };
  using M = contracts::DesktopChannelManifestV1;
  // Blank covers more than ASCII spaces: the cli version here is an em space in UTF-8. The commit
  // is judged by its length alone, so forty times z passes while 39 or 41 letters do not. Digests
  // are matched exactly, so one in capitals is reported as not in the policy and not as an invalid
  // artifact.
  const Case cases[] = {
      {"schema version 2", [](M& m) { m.schema_version = 2; }, "manifest-invalid"},
      {"channel beta", [](M& m) { m.channel = "beta"; }, "manifest-invalid"},
      {"channel Stable", [](M& m) { m.channel = "Stable"; }, "manifest-invalid"},
      {"blank desktop version", [](M& m) { m.desktop_version = "   "; }, "manifest-invalid"},
      {"blank cli version", [](M& m) { m.cli_version = "\xE2\x80\x83"; }, "manifest-invalid"},
      {"blank publication time", [](M& m) { m.published_at = ""; }, "manifest-invalid"},
      {"39-byte commit", [](M& m) { m.source_commit = std::string(39, 'a'); }, "manifest-invalid"},
      {"41-byte commit", [](M& m) { m.source_commit = std::string(41, 'a'); }, "manifest-invalid"},
      {"40 arbitrary bytes of commit", [](M& m) { m.source_commit = std::string(40, 'z'); }, "ok"},
      {"rc channel", [](M& m) { m.channel = "rc"; }, "ok"},
      {"no linux-x64", [](M& m) { m.artifacts.clear(); }, "artifact-not-in-policy"},
      {"only another platform",
       [](M& m) {
         // The entry is copied before the old key is erased, so a complete artifact remains, but
         // under another platform.
         m.artifacts["linux-arm64"] = m.artifacts["linux-x64"];
         m.artifacts.erase("linux-x64");
       },
       "artifact-not-in-policy"},
      {"digest in another case", [](M& m) { m.artifacts["linux-x64"].sha256 = std::string(64, 'B'); },
       "artifact-not-in-policy"},
      {"format", [](M& m) { m.artifacts["linux-x64"].format = "linux-tar-gz-v1"; }, "artifact-invalid"},
      {"url in capitals", [](M& m) { m.artifacts["linux-x64"].url = "HTTPS://127.0.0.1/x"; }, "artifact-invalid"},
      {"plain http", [](M& m) { m.artifacts["linux-x64"].url = "http://127.0.0.1/x"; }, "artifact-invalid"},
      {"short url", [](M& m) { m.artifacts["linux-x64"].url = "https:/"; }, "artifact-invalid"},
      {"installer url", [](M& m) { m.artifacts["linux-x64"].direct_installer_url = "ftp://x"; }, "artifact-invalid"},
      {"sbom url", [](M& m) { m.artifacts["linux-x64"].sbom_url = ""; }, "artifact-invalid"},
      {"provenance url", [](M& m) { m.artifacts["linux-x64"].provenance_url = "http://x"; }, "artifact-invalid"},
      {"zero length", [](M& m) { m.artifacts["linux-x64"].byte_length = 0; }, "artifact-invalid"},
  };
  for (const Case& c : cases) {
    // A fresh copy per case keeps manifest_ valid for the next one and for the check after the
    // loop.
    M manifest = manifest_;
    c.edit(manifest);
    write(manifest_json(manifest));
    EXPECT_EQ(resolve(), c.code) << c.name;
  }
  // Not one manifest record: an unknown key inside an unused artifact refuses the whole manifest.
  Json broken = Json::parse(manifest_json(manifest_));
  // The copied entry is valid until the extra key is added. Unlike a wrong format in an unused
  // artifact, which is tolerated, an unknown key there spoils the record as a whole.
  broken["artifacts"]["linux-arm64"] = broken["artifacts"]["linux-x64"];
  broken["artifacts"]["linux-arm64"]["extra"] = true;
  write(broken.dump());
  EXPECT_EQ(resolve(), "manifest-invalid");
}

}  // namespace
}  // namespace orvane::testing
