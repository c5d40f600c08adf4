#pragma once
// Bootstrap request intake: an owner-only request file accepted exactly once.

#include <filesystem>
#include <string_view>

#include "base/error.hpp"
#include "contracts/records.hpp"

namespace orvane::request {

// `.orvane/run` under the home directory.
std::filesystem::path request_directory(const std::filesystem::path& home);

// Accepts the request at `path_text` for `operation`: on success its nonce is used up and the file is gone.
Result<contracts::BootstrapRequestV1> read_request(std::string_view path_text, contracts::BootstrapOperation operation,
                                                   const std::filesystem::path& home);

// Records `nonce` as used in the request directory's consumed-nonce store.
Status consume_nonce(const std::filesystem::path& request_directory, std::string_view nonce);

// Succeeds when `owner` is the effective user id; else "request-owner-invalid".
Status assert_current_user(unsigned owner);

}  // namespace orvane::request
