#include "session.hpp"

#include "base/fs.hpp"
#include "base/home.hpp"
#include "base/sha256.hpp"

namespace orvane::session {

std::optional<std::string> credential_version() {
  auto home = home_directory();
  if (!home) return std::nullopt;
  std::string bytes;
  if (fs::read_file(*home / ".orvane" / "credentials.json", bytes)) return std::nullopt;
  return crypto::sha256_hex(bytes);
}

Status sign_out_session(const contracts::NativeInstallReceiptV1&, const std::string&) {
  // The tool's session commands are not part of this build yet: no sign-out can run.
  return BootstrapError::new_("agent-session-failed");
}

}  // namespace orvane::session
