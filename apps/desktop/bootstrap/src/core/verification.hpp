#pragma once
// Signed-file checks: a file's bytes against its description (length, SHA-256, key identifier and a
// prehashed minisign signature by the built-in release key), and the operating-system signing identity.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace orvane::verification {

// Length, digest, key identifier, then the signature; the first failing check decides the code.
Status verify_bytes(std::string_view data, std::uint64_t expected_length, std::string_view expected_sha256,
                    std::string_view signature_text, std::string_view signing_key_id);

// The signature check alone, against the minisign public key text `public_key`.
Status verify_bytes_with_key(std::string_view data, std::string_view signature_text, std::string_view public_key);

// The whole file, once verify_bytes has accepted it; the caller parses exactly these bytes. Read as a
// local record (fs::read_record_file): a regular file, not through a final link, at most
// fs::kMaxRecordBytes.
Result<std::string> read_and_verify(const std::filesystem::path& path, std::uint64_t expected_length,
                                    std::string_view expected_sha256, std::string_view signature_text,
                                    std::string_view signing_key_id);

// No identity, or exactly the release-signing key's identifier; the file itself is not examined.
Status verify_os_signature(const std::filesystem::path& path, const std::optional<std::string>& identity);

}  // namespace orvane::verification
