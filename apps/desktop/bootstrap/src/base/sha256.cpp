/*
 * Computes SHA-256 through OpenSSL's EVP digest interface. The constructor readies a context,
 * `update` feeds it in as many pieces as the caller likes, and `finish` or `finish_hex` closes it;
 * the free functions run that sequence for one buffer. OpenSSL failures go to `panic` instead of
 * being returned.
 */
#include "base/sha256.hpp"

#include <openssl/evp.h>

#include "base/panic.hpp"
#include "base/text.hpp"

namespace orvane::crypto {

struct Sha256::State {
  EVP_MD_CTX* context = nullptr;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->context = EVP_MD_CTX_new();
  if (state_->context == nullptr || EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr) != 1) {
    panic("SHA-256 context could not be created");
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(state_->context); }

void Sha256::update(const void* data, std::size_t size) {
  // An empty piece leaves the digest unchanged, so OpenSSL is not called with what may be a null
  // pointer.
  if (size != 0 && EVP_DigestUpdate(state_->context, data, size) != 1) panic("SHA-256 update failed");
}

// Finalizing ends the context and nothing here initializes it again, so call this or `finish_hex`
// once, after the last `update`.
std::array<std::uint8_t, 32> Sha256::finish() {
  std::array<std::uint8_t, 32> digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(state_->context, digest.data(), &length) != 1 || length != digest.size()) {
    panic("SHA-256 finish failed");
  }
  return digest;
}

std::string Sha256::finish_hex() {
  auto digest = finish();
  return text::hex_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::array<std::uint8_t, 32> sha256(std::string_view data) {
  Sha256 hasher;
  hasher.update(data);
  return hasher.finish();
}

std::string sha256_hex(std::string_view data) {
  Sha256 hasher;
  hasher.update(data);
  return hasher.finish_hex();
}

}  // namespace orvane::crypto
