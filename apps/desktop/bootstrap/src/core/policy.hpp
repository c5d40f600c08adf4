#pragma once
// Update policy and channel manifest resolution: which release an apply-update run may install.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "contracts/records.hpp"

namespace orvane::policy {

// `.orvane/update/policies` and `.orvane/update/manifests` under the home directory.
std::filesystem::path policies_directory(const std::filesystem::path& home);
std::filesystem::path manifests_directory(const std::filesystem::path& home);

// The policy file that names `policy_id`: the hex SHA-256 of its bytes and ".json", in the policies directory.
std::filesystem::path policy_file_path(const std::filesystem::path& home, std::string_view policy_id);

// The verified manifest and an independent copy of its "linux-x64" artifact, which the request names by digest.
Result<std::pair<contracts::DesktopChannelManifestV1, contracts::DesktopArtifactV1>> resolve_artifact(
    const std::filesystem::path& home, std::string_view policy_id, std::string_view artifact_digest);

// The file at `path` lies directly in `directory` (compared by components) and is a regular file.
Status assert_direct_child(const std::filesystem::path& path, const std::filesystem::path& directory);

// Format, the four https addresses and a non-zero length; else "artifact-invalid".
Status validate_artifact(const contracts::DesktopArtifactV1& artifact);

// An instant to the nanosecond, with a range wide enough for every four-digit year.
struct Instant {
  std::int64_t seconds = 0;  // since 1970-01-01T00:00:00Z
  std::uint32_t nanoseconds = 0;
  auto operator<=>(const Instant&) const = default;
};

// An RFC 3339 date-time with offset ("Z" or +hh:mm / -hh:mm), its instant in UTC. Refused: dates that
// do not exist, hours past 23, minutes past 59, a leap second, a missing offset, more than nine
// fraction digits. "t" and "z" in lower case are accepted as the RFC allows.
std::optional<Instant> parse_rfc3339(std::string_view text);

Instant instant_of(std::chrono::system_clock::time_point time);

}  // namespace orvane::policy
