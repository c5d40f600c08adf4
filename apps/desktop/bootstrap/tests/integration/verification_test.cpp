// Signed-file checks against signatures that the real minisign tool makes with the release key.
#include "core/verification.hpp"

#include <gtest/gtest.h>

#include "base/sha256.hpp"
#include "core/build_config.hpp"
#include "support/update_fixtures.hpp"

namespace orvane::testing {
namespace {

// Folds success and failure into one string, so an expectation can name either "ok" or the exact
// error code.
std::string code_of(const Status& status) { return status ? "ok" : status.error().code(); }

// Each test gets a newly written file, the same bytes in memory and two signatures of them by the
// same key, so a test can change one input and leave the others valid.
class Verification : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = temp_ / "release.tar.zst";
    // 100003 bytes in all; the length cases below count from this.
    data_ = std::string(100000, 'r') + "end";
    write_text(file_, data_);
    // The file has to be written first, because signing works from its path.
    prehashed_ = minisign_sign(file_);
    legacy_ = minisign_sign(file_, false);
  }

  // The signature comes second here but fourth in verify_bytes. All but the length are strings, so
  // a swapped pair would still compile.
  std::string verify(const std::string& data, const std::string& signature, std::uint64_t length,
                     const std::string& digest, const std::string& key_id) {
    return code_of(verification::verify_bytes(data, length, digest, signature, key_id));
  }
  // Length, digest and key id are all correct here, so a refusal can only come from the signature.
  std::string verify(const std::string& signature) {
    return verify(data_, signature, data_.size(), crypto::sha256_hex(data_), release_key_id());
  }

  TempDir temp_;
  stdfs::path file_;
  std::string data_;
  std::string prehashed_;
  std::string legacy_;
};

TEST_F(Verification, PrehashedSignatureOfTheReleaseKeyIsAccepted) {
  EXPECT_EQ(prehashed_.substr(0, 19), "untrusted comment: ");
  EXPECT_EQ(verify(prehashed_), "ok");
}

TEST_F(Verification, DescriptionChecksComeFirstInTheirOrder) {
  std::string digest = crypto::sha256_hex(data_);
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string key = release_key_id();
  struct Case {
    std::string name;
    std::string data;
    std::uint64_t length;
    std::string digest;
    std::string key_id;
    std::string signature;
    std::string code;
  };
  // Rows with several wrong fields pin the order length, digest, key id, signature. In "length
  // wins over digest", 100002 bytes meet a stated 100003 while digest, key id and signature are
  // wrong too, yet the length is reported.
  const Case cases[] = {
      {"one byte short", data_.substr(1), data_.size(), digest, key, prehashed_, "artifact-length-mismatch"},
      {"one byte long", data_ + "x", data_.size(), digest, key, prehashed_, "artifact-length-mismatch"},
      {"length wins over digest", data_.substr(1), data_.size(), std::string(64, '0'), "other", "",
       "artifact-length-mismatch"},
      {"digest in upper case", data_, data_.size(), upper, key, prehashed_, "artifact-digest-mismatch"},
      {"digest wins over key", data_, data_.size(), std::string(64, '0'), "other", prehashed_,
       "artifact-digest-mismatch"},
      {"key id with a trailing space", data_, data_.size(), digest, key + " ", prehashed_,
       "artifact-signing-key-unknown"},
      {"key id in another case", data_, data_.size(), digest, "O" + key.substr(1), prehashed_,
       "artifact-signing-key-unknown"},
      {"key before the signature is decoded", data_, data_.size(), digest, "other", "garbage",
       "artifact-signing-key-unknown"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(verify(c.data, c.signature, c.length, c.digest, c.key_id), c.code) << c.name;
  }
}

TEST_F(Verification, OnlyPrehashedSignaturesByTheBuiltInKeyPass) {
  // Shows that signing produced some text, since an empty signature would give the same error code
  // as the next check expects.
  EXPECT_EQ(legacy_.find('\n') != std::string::npos, true);
  EXPECT_EQ(verify(legacy_), "artifact-signature-invalid");  // valid, but over the data itself

  // The key id passed along is still the release key's, so the refusal comes from checking the
  // signature itself.
  stdfs::path other_key = minisign_generate_key(temp_ / "other");
  EXPECT_EQ(verify(minisign_sign(file_, true, other_key)), "artifact-signature-invalid");

  // Lines of the signature text.
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < prehashed_.size()) {
    std::size_t end = prehashed_.find('\n', at);
    lines.push_back(prehashed_.substr(at, end - at));
    // A final line feed ends the loop without adding an empty fifth line.
    at = end == std::string::npos ? prehashed_.size() : end + 1;
  }
  ASSERT_EQ(lines.size(), 4u);
  // The separator also follows the last part, which is why the check without a final line feed
  // cuts one character.
  auto join = [](const std::vector<std::string>& parts, const std::string& separator) {
    std::string out;
    for (const auto& part : parts) out += part + separator;
    return out;
  };
  EXPECT_EQ(verify(join(lines, "\r\n")), "ok");
  EXPECT_EQ(verify(join(lines, "\n").substr(0, join(lines, "\n").size() - 1)), "ok");  // no final line feed

  // Every edit starts from a new copy of the good lines, so only one fault is tested at a time.
  std::vector<std::string> edited = lines;
  edited[2] += "!";
  EXPECT_EQ(verify(join(edited, "\n")), "artifact-signature-invalid");  // trusted comment changed

  edited = lines;
  edited[0] = "untrusted comment: anything at all";
  EXPECT_EQ(verify(join(edited, "\n")), "ok");  // the untrusted comment is not covered

  edited = lines;
  edited.pop_back();
  EXPECT_EQ(verify(join(edited, "\n")), "artifact-signature-invalid");  // three lines

  edited = lines;
  // 96 base64 characters carry 72 bytes and "AA==" adds one, so the text still decodes and only
  // its length is wrong.
  edited[1] = edited[1].substr(0, 96) + "AA==";  // 73 bytes instead of 74
  EXPECT_EQ(verify(join(edited, "\n")), "artifact-signature-invalid");

  edited = lines;
  edited[2] = "trusted_comment: release";
  EXPECT_EQ(verify(join(edited, "\n")), "artifact-signature-invalid");

  edited = lines;
  // Dropping four characters removes three bytes, leaving 61 of the 64 in valid base64.
  edited[3] = edited[3].substr(4);
  EXPECT_EQ(verify(join(edited, "\n")), "artifact-signature-invalid");  // global signature too short

  EXPECT_EQ(verify(""), "artifact-signature-invalid");
}

TEST_F(Verification, ABrokenPublicKeyIsReported) {
  std::string good(build::kReleasePublicKey);
  // The same data and signature pass with the intact key, so the failures below are due to the key
  // alone.
  EXPECT_EQ(code_of(verification::verify_bytes_with_key(data_, prehashed_, good)), "ok");
  // In turn: an incomplete base64 group, 39 bytes instead of 42, a changed first byte at full
  // length, and no key.
  for (const std::string& key : {std::string("RWQ"), good.substr(0, 52), "X" + good.substr(1), std::string()}) {
    EXPECT_EQ(code_of(verification::verify_bytes_with_key(data_, prehashed_, key)), "artifact-public-key-invalid")
        << key;
  }
}

TEST_F(Verification, ReadAndVerifyReturnsTheVerifiedBytes) {
  auto bytes =
      verification::read_and_verify(file_, data_.size(), crypto::sha256_hex(data_), prehashed_, release_key_id());
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, data_);
  // Length and digest could not match either, but the failed read is reported first.
  auto missing =
      verification::read_and_verify(temp_ / "missing", 1, std::string(64, '0'), prehashed_, release_key_id());
  ASSERT_FALSE(missing);
  EXPECT_STREQ(missing.error().code(), "artifact-read-failed");
  auto legacy =
      verification::read_and_verify(file_, data_.size(), crypto::sha256_hex(data_), legacy_, release_key_id());
  ASSERT_FALSE(legacy);
  EXPECT_STREQ(legacy.error().code(), "artifact-signature-invalid");
}

TEST(OsSigningIdentity, NoneOrTheReleaseKey) {
  EXPECT_EQ(code_of(verification::verify_os_signature("/does/not/exist", std::nullopt)), "ok");
  EXPECT_EQ(code_of(verification::verify_os_signature("/does/not/exist", release_key_id())), "ok");
  // An identity that is present but empty does not count as none; only nullopt does.
  EXPECT_EQ(code_of(verification::verify_os_signature("/x", std::string())), "os-signing-identity-mismatch");
  EXPECT_EQ(code_of(verification::verify_os_signature("/x", release_key_id() + " ")), "os-signing-identity-mismatch");
}

}  // namespace
}  // namespace orvane::testing
