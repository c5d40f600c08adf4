#pragma once
// The shell's contact with the companion tool's sign-in: the credential version and the chat
// sign-out command.

#include <optional>
#include <string>

#include "base/error.hpp"
#include "contracts/records.hpp"

namespace orvane::session {

// The lower-case hexadecimal SHA-256 of `.orvane/credentials.json` under the home directory; none
// without a home directory or a readable file.
std::optional<std::string> credential_version();

// Signs the hosted chat out through the companion tool ("installer sign-out-chat"); blocks.
Status sign_out_session(const contracts::NativeInstallReceiptV1& receipt, const std::string& credential_version);

}  // namespace orvane::session
