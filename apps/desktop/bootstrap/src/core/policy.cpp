/*
 * Finds the one artifact that a local policy allows for a requested digest. resolve_artifact goes
 * from the policy id to the policy file, checks that file's id and expiry, follows its reference
 * to a manifest, and picks the platform's artifact from it. Each step relies on the one before, so
 * the order matters: the manifest is parsed only after its bytes have passed read_and_verify. The
 * first failure ends the run with an error code, and reading details are dropped in favour of that
 * code.
 */
#include "core/policy.hpp"

#include <date/date.h>
#include <sys/stat.h>

#include "base/fs.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"
#include "core/verification.hpp"

namespace orvane::policy {

namespace {

constexpr std::string_view kPlatformKey = "linux-x64";
constexpr std::string_view kArchiveFormat = "linux-tar-zst-v1";

bool starts_with_https(std::string_view url) { return url.substr(0, 8) == "https://"; }

bool is_blank(std::string_view text) { return text::trim_unicode_whitespace(text).empty(); }

// Reads exactly `count` decimal digits at `at`.
std::optional<int> digits(std::string_view text, std::size_t at, std::size_t count) {
  // Checked before the loop so that no index passes the end; callers also rely on this to know
  // that the text reaches at least this far.
  if (at + count > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

}  // namespace

std::filesystem::path policies_directory(const std::filesystem::path& home) {
  return home / ".orvane" / "update" / "policies";
}

std::filesystem::path manifests_directory(const std::filesystem::path& home) {
  return home / ".orvane" / "update" / "manifests";
}

std::filesystem::path policy_file_path(const std::filesystem::path& home, std::string_view policy_id) {
  // Hashing the id keeps its characters out of the file name, so an id containing "/" or ".."
  // cannot lead to another directory.
  return policies_directory(home) / (crypto::sha256_hex(policy_id) + ".json");
}

std::optional<Instant> parse_rfc3339(std::string_view text) {
  // date-fullyear "-" date-month "-" date-mday "T" time-hour ":" time-minute ":" time-second
  // [time-secfrac] time-offset
  auto year = digits(text, 0, 4);
  auto month = digits(text, 5, 2);
  auto day = digits(text, 8, 2);
  auto hour = digits(text, 11, 2);
  auto minute = digits(text, 14, 2);
  auto second = digits(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  // These indexes are in range because reading the seconds at 17 has already shown that the text
  // has at least 19 characters.
  if (text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != 't') || text[13] != ':' || text[16] != ':') {
    return std::nullopt;
  }
  date::year_month_day ymd{date::year{*year}, date::month{static_cast<unsigned>(*month)},
                           date::day{static_cast<unsigned>(*day)}};
  // ok() refuses days the month does not have, such as 30 February. A leap second written as 60 is
  // refused too.
  if (!ymd.ok() || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;

  std::size_t at = 19;
  std::uint32_t nanoseconds = 0;
  if (at < text.size() && text[at] == '.') {
    ++at;
    std::size_t count = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      // Nine digits are the most that nanoseconds can hold, and 999999999 still fits in 32 bits.
      if (++count > 9) return std::nullopt;
      nanoseconds = nanoseconds * 10 + static_cast<std::uint32_t>(text[at] - '0');
      ++at;
    }
    if (count == 0) return std::nullopt;
    // Scales the fraction to nanoseconds: ".25" gives 25 with two digits, and seven more factors
    // of ten make 250000000.
    for (std::size_t i = count; i < 9; ++i) nanoseconds *= 10;
  }

  int offset_minutes = 0;
  if (at >= text.size()) return std::nullopt;
  if (text[at] == 'Z' || text[at] == 'z') {
    ++at;
  } else if (text[at] == '+' || text[at] == '-') {
    auto offset_hour = digits(text, at + 1, 2);
    auto offset_minute = digits(text, at + 4, 2);
    // The colon at at + 3 is looked at only after the minute digits behind it were found, so the
    // index is within the text.
    if (!offset_hour || !offset_minute || text[at + 3] != ':' || *offset_hour > 23 || *offset_minute > 59) {
      return std::nullopt;
    }
    // "-02:30" gives -150. The offset is subtracted further down, so 01:00 at +02:00 becomes 23:00
    // UTC on the previous day.
    offset_minutes = (*offset_hour * 60 + *offset_minute) * (text[at] == '-' ? -1 : 1);
    at += 6;
  } else {
    return std::nullopt;
  }
  // Anything left after the offset, even a space, refuses the text.
  if (at != text.size()) return std::nullopt;

  // The local time minus its offset is the instant in UTC.
  auto local = date::sys_days{ymd} + std::chrono::hours{*hour} + std::chrono::minutes{*minute} +
               std::chrono::seconds{*second} - std::chrono::minutes{offset_minutes};
  return Instant{local.time_since_epoch().count(), nanoseconds};
}

Instant instant_of(std::chrono::system_clock::time_point time) {
  auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch());
  // floor, not truncation, keeps the nanosecond part non-negative before 1970: -0.5 s becomes
  // second -1 plus 500000000 ns.
  auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  return Instant{seconds.count(), static_cast<std::uint32_t>((since_epoch - seconds).count())};
}

Status assert_direct_child(const std::filesystem::path& path, const std::filesystem::path& directory) {
  auto components = fs::path_components(path.native());
  if (components.empty()) return BootstrapError::new_(codes::policy_path_invalid);
  // The parent is the path without its last component; a one-component relative path has an empty one.
  std::vector<std::string> parent(components.begin(), components.end() - 1);
  // The parent is compared component by component as written, before the file system is touched; a
  // path that reaches the directory through a link does not match.
  if (parent != fs::path_components(directory.native())) return BootstrapError::new_(codes::policy_path_invalid);
  const std::string& name = components.back();
  if (name == "/" || name == "." || name == "..") return BootstrapError::new_(codes::policy_path_invalid);
  // lstat does not follow a final symbolic link, so a link to a regular file is refused by the
  // type check below.
  auto status = fs::lstat_path(path);
  if (!status) return BootstrapError::new_(codes::policy_read_failed);
  if (!S_ISREG(status->st_mode)) return BootstrapError::new_(codes::policy_path_invalid);
  return Status::success();
}

Status validate_artifact(const contracts::DesktopArtifactV1& artifact) {
  if (artifact.format != kArchiveFormat || !starts_with_https(artifact.url) ||
      !starts_with_https(artifact.direct_installer_url) || !starts_with_https(artifact.sbom_url) ||
      !starts_with_https(artifact.provenance_url) || artifact.byte_length == 0) {
    return BootstrapError::new_(codes::artifact_invalid);
  }
  return Status::success();
}

Result<std::pair<contracts::DesktopChannelManifestV1, contracts::DesktopArtifactV1>> resolve_artifact(
    const std::filesystem::path& home, std::string_view policy_id, std::string_view artifact_digest) {
  std::filesystem::path policies = policies_directory(home);
  std::filesystem::path policy_path = policy_file_path(home, policy_id);
  ORVANE_TRY(assert_direct_child(policy_path, policies));

  auto policy_bytes = fs::read_record_file(policy_path);
  if (!policy_bytes) return BootstrapError::new_(codes::policy_read_failed);
  auto policy = contracts::VerifiedPolicyV1::deserialize(*policy_bytes);
  if (!policy) return BootstrapError::new_(codes::policy_invalid);
  // The file name is derived from the requested id, and the id inside must match it as well, so a
  // policy stored under another id's name is refused.
  if (policy.value().schema_version != 1 || policy.value().policy_id != policy_id) {
    return BootstrapError::new_(codes::policy_invalid);
  }
  auto expires = parse_rfc3339(policy.value().expires_at);
  if (!expires) return BootstrapError::new_(codes::policy_invalid);
  // The policy must expire strictly later than now; at the exact instant of expiry it is already
  // refused.
  if (!(instant_of(std::chrono::system_clock::now()) < *expires)) return BootstrapError::new_(codes::policy_invalid);

  const contracts::SignedManifestReferenceV1& reference = policy.value().manifest;
  // The path exactly as written: not joined, not made canonical.
  std::filesystem::path manifest_path(reference.path);
  ORVANE_TRY(assert_direct_child(manifest_path, manifests_directory(home)));
  // The manifest is parsed from the bytes returned here, not from a second read, so a later change
  // to the file cannot alter what was verified.
  ORVANE_ASSIGN_OR_RETURN(std::string manifest_bytes,
                          verification::read_and_verify(manifest_path, reference.byte_length, reference.sha256,
                                                        reference.signature, reference.signing_key_id));

  auto parsed = contracts::DesktopChannelManifestV1::deserialize(manifest_bytes);
  if (!parsed) return BootstrapError::new_(codes::manifest_invalid);
  contracts::DesktopChannelManifestV1 manifest = std::move(parsed).value();
  if (manifest.schema_version != 1 || !contracts::is_desktop_release_channel(manifest.channel)) {
    return BootstrapError::new_(codes::manifest_invalid);
  }
  if (is_blank(manifest.desktop_version) || is_blank(manifest.cli_version) || manifest.source_commit.size() != 40 ||
      is_blank(manifest.published_at)) {
    return BootstrapError::new_(codes::manifest_invalid);
  }

  auto entry = manifest.artifacts.find(std::string(kPlatformKey));
  // The digests are compared as text, so a difference in letter case alone counts as no match.
  if (entry == manifest.artifacts.end() || entry->second.sha256 != artifact_digest) {
    return BootstrapError::new_(codes::artifact_not_in_policy);
  }
  // Copied because entry points into manifest.artifacts: the result carries both the whole
  // manifest and its own artifact, and each is moved out separately.
  contracts::DesktopArtifactV1 artifact = contracts::DesktopArtifactV1::clone(entry->second);
  ORVANE_TRY(validate_artifact(artifact));
  return std::pair{std::move(manifest), std::move(artifact)};
}

}  // namespace orvane::policy
