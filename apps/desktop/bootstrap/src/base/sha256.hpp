/*
 * Declares an incremental SHA-256 hasher and one-call helpers that give the digest as 32 raw bytes
 * or as hexadecimal text.
 */
#pragma once
// SHA-256, written as 64 lower-case hexadecimal characters.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace orvane::crypto {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, std::size_t size);
  void update(std::string_view data) { update(data.data(), data.size()); }
  std::array<std::uint8_t, 32> finish();
  std::string finish_hex();

 private:
  // Only declared here, so the destructor has to be defined where State is complete, and OpenSSL's
  // types stay out of this header.
  struct State;
  std::unique_ptr<State> state_;
};

std::array<std::uint8_t, 32> sha256(std::string_view data);
std::string sha256_hex(std::string_view data);

}  // namespace orvane::crypto
