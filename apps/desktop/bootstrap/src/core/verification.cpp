/*
 * Accepts or refuses bytes through a chain of checks. verify_bytes compares length, SHA-256 and
 * key identifier, then passes the same bytes to verify_bytes_with_key, which decodes the key and
 * the signature text, hashes the data with BLAKE2b-512 and checks two Ed25519 signatures through
 * OpenSSL. The internal helpers signal failure with an empty optional or false, and the public
 * functions turn that into an error code. No state is kept between calls.
 */
#include "core/verification.hpp"

#include <openssl/evp.h>

#include <array>
#include <memory>
#include <vector>

#include "base/fs.hpp"
#include "base/sha256.hpp"
#include "core/build_config.hpp"

namespace orvane::verification {

namespace {

constexpr std::size_t kKeyNumberLength = 8;
constexpr std::size_t kEd25519PublicKeyLength = 32;
constexpr std::size_t kEd25519SignatureLength = 64;
constexpr std::size_t kBlake2b512Length = 64;
// The final space belongs to the prefix, so a line without it is refused.
constexpr std::string_view kTrustedCommentPrefix = "trusted comment: ";

// Standard base64 with padding, nothing else tolerated (no white space, no missing padding).
std::optional<std::string> decode_base64(std::string_view text) {
  // Gives -1 for '=' too, so padding outside its permitted places is refused like any other
  // foreign character.
  auto value_of = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  // Empty text passes and decodes to an empty string; the callers' exact length checks then refuse
  // it.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t at = 0; at < text.size(); at += 4) {
    bool last = at + 4 == text.size();
    int v[4];
    int padding = 0;
    for (int i = 0; i < 4; ++i) {
      char c = text[at + i];
      // Padding counts only as the third or fourth character of the final group. "TQ=A" gets past
      // this test at its '=' but fails on the 'A' after it.
      if (c == '=' && last && i >= 2) {
        v[i] = 0;
        ++padding;
        continue;
      }
      if (padding > 0) return std::nullopt;  // data after padding
      v[i] = value_of(c);
      if (v[i] < 0) return std::nullopt;
    }
    // Four 6-bit values form 24 bits, and each '=' drops one output byte. "TQ==" has T = 19 and Q
    // = 16, so the top byte is 0x4D, "M". "TR==" would give the same byte, but R = 17 leaves a
    // dropped bit set and is refused, so no two texts decode to the same bytes.
    std::uint32_t group = (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
                          (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
    out.push_back(static_cast<char>((group >> 16) & 0xFF));
    if (padding < 2) out.push_back(static_cast<char>((group >> 8) & 0xFF));
    if (padding < 1) out.push_back(static_cast<char>(group & 0xFF));
    // Canonical padding: the bits dropped by the padding must be zero.
    if ((padding == 1 && (v[2] & 0x3) != 0) || (padding == 2 && (v[1] & 0xF) != 0)) return std::nullopt;
  }
  return out;
}

struct PublicKey {
  std::string key_number;  // 8 bytes
  std::string key;         // 32 bytes of Ed25519 public key
};

std::optional<PublicKey> decode_public_key(std::string_view text) {
  auto bytes = decode_base64(text);
  // The exact size is tested first, which makes the two index reads below valid. Either spelling
  // of the algorithm is accepted for a key; the signature is held to a stricter rule in
  // verify_bytes_with_key.
  if (!bytes || bytes->size() != 2 + kKeyNumberLength + kEd25519PublicKeyLength) return std::nullopt;
  if ((*bytes)[0] != 'E' || ((*bytes)[1] != 'd' && (*bytes)[1] != 'D')) return std::nullopt;
  return PublicKey{bytes->substr(2, kKeyNumberLength), bytes->substr(2 + kKeyNumberLength)};
}

// Owns copies of its parts, so it doesn't depend on the decoded text staying alive. The first line
// of that text is neither checked nor stored.
struct Signature {
  std::string algorithm;   // "Ed" or "ED"
  std::string key_number;  // 8 bytes
  std::string signature;   // 64 bytes
  std::string trusted_comment;
  std::string global_signature;  // 64 bytes
};

// The four lines of a signature text; a carriage return before a line feed is dropped.
std::optional<Signature> decode_signature(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t at = 0;
  // After a final line feed, at equals the text size; the <= allows that pass, which finds an
  // empty rest and stops. A fourth line without a line feed still counts, but a carriage return at
  // its end is kept and fails the base64 decoding.
  while (lines.size() < 4 && at <= text.size()) {
    std::size_t end = text.find('\n', at);
    bool terminated = end != std::string_view::npos;
    std::string_view line = text.substr(at, terminated ? end - at : std::string_view::npos);
    if (terminated && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!terminated && line.empty()) break;  // nothing after the last line feed
    lines.push_back(line);
    if (!terminated) break;
    at = end + 1;
  }
  if (lines.size() < 4) return std::nullopt;
  auto signature_line = decode_base64(lines[1]);
  if (!signature_line || signature_line->size() != 2 + kKeyNumberLength + kEd25519SignatureLength) return std::nullopt;
  // On a line shorter than the prefix, substr returns what there is, so the comparison fails
  // without throwing.
  if (lines[2].substr(0, kTrustedCommentPrefix.size()) != kTrustedCommentPrefix) return std::nullopt;
  auto global = decode_base64(lines[3]);
  if (!global || global->size() != kEd25519SignatureLength) return std::nullopt;
  Signature signature;
  signature.algorithm = signature_line->substr(0, 2);
  // Both forms are well-formed here; the choice between them is left to verify_bytes_with_key.
  if (signature.algorithm != "Ed" && signature.algorithm != "ED") return std::nullopt;
  signature.key_number = signature_line->substr(2, kKeyNumberLength);
  signature.signature = signature_line->substr(2 + kKeyNumberLength);
  // Stored without its prefix because the global signature covers only the text after it.
  signature.trusted_comment = std::string(lines[2].substr(kTrustedCommentPrefix.size()));
  signature.global_signature = std::move(*global);
  return signature;
}

// Frees the OpenSSL object on each early return; unique_ptr doesn't call it for null.
struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdContextDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

bool ed25519_verify(const std::string& public_key, std::string_view message, const std::string& signature) {
  std::unique_ptr<EVP_PKEY, PkeyDeleter> key(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(public_key.data()), public_key.size()));
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, MdContextDeleter> context(EVP_MD_CTX_new());
  // The digest argument stays null because Ed25519 does its own hashing; naming one makes OpenSSL
  // refuse the setup.
  if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // Only 1 means a valid signature. Zero and negative results are failures, so the value must not
  // be used as a plain truth value.
  return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

// Returns the 64 raw bytes, not hex, because they are the message that the signature covers.
std::optional<std::string> blake2b512(std::string_view data) {
  std::unique_ptr<EVP_MD_CTX, MdContextDeleter> context(EVP_MD_CTX_new());
  std::array<unsigned char, kBlake2b512Length> digest{};
  unsigned int length = 0;
  if (!context || EVP_DigestInit_ex(context.get(), EVP_blake2b512(), nullptr) != 1 ||
      EVP_DigestUpdate(context.get(), data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1 || length != digest.size()) {
    return std::nullopt;
  }
  return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

}  // namespace

Status verify_bytes(std::string_view data, std::uint64_t expected_length, std::string_view expected_sha256,
                    std::string_view signature_text, std::string_view signing_key_id) {
  if (data.size() != expected_length) return BootstrapError::new_(codes::artifact_length_mismatch);
  // An exact text comparison, so the expected digest must use the same letter case as sha256_hex.
  if (crypto::sha256_hex(data) != expected_sha256) return BootstrapError::new_(codes::artifact_digest_mismatch);
  if (signing_key_id != build::kReleaseSigningKeyId) return BootstrapError::new_(codes::artifact_signing_key_unknown);
  return verify_bytes_with_key(data, signature_text, build::kReleasePublicKey);
}

Status verify_bytes_with_key(std::string_view data, std::string_view signature_text, std::string_view public_key) {
  // The key is decoded before the signature, so when both are malformed the key's error code is
  // returned.
  auto key = decode_public_key(public_key);
  if (!key) return BootstrapError::new_(codes::artifact_public_key_invalid);
  auto signature = decode_signature(signature_text);
  if (!signature) return BootstrapError::new_(codes::artifact_signature_invalid);
  // Only prehashed signatures: a signature over the data itself is refused even when it is valid.
  if (signature->key_number != key->key_number || signature->algorithm != "ED") {
    return BootstrapError::new_(codes::artifact_signature_invalid);
  }
  auto digest = blake2b512(data);
  if (!digest || !ed25519_verify(key->key, *digest, signature->signature)) {
    return BootstrapError::new_(codes::artifact_signature_invalid);
  }
  // The second signature covers the 64 raw bytes of the first followed by the trusted comment.
  // Without this check, a changed comment would go unnoticed, since the first signature covers
  // only the data's digest.
  std::string global_message = signature->signature + signature->trusted_comment;
  if (!ed25519_verify(key->key, global_message, signature->global_signature)) {
    return BootstrapError::new_(codes::artifact_signature_invalid);
  }
  return Status::success();
}

Result<std::string> read_and_verify(const std::filesystem::path& path, std::uint64_t expected_length,
                                    std::string_view expected_sha256, std::string_view signature_text,
                                    std::string_view signing_key_id) {
  auto bytes = fs::read_record_file(path);
  if (!bytes) return BootstrapError::new_(codes::artifact_read_failed);
  ORVANE_TRY(verify_bytes(*bytes, expected_length, expected_sha256, signature_text, signing_key_id));
  // Moves out the very buffer that was checked, so a later change to the file can't affect what
  // the caller receives.
  return std::move(bytes).value();
}

Status verify_os_signature(const std::filesystem::path&, const std::optional<std::string>& identity) {
  if (!identity || *identity == build::kReleaseSigningKeyId) return Status::success();
  return BootstrapError::new_(codes::os_signing_identity_mismatch);
}

}  // namespace orvane::verification
