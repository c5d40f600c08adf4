/*
 * Splits version text into its parts and orders two versions by precedence. `parse` cuts off build
 * metadata, then the prerelease, then reads the three core numbers, and yields nothing if one part
 * is malformed. `compare` relies on the form `parse` enforces, above all on numeric prerelease
 * identifiers having no leading zeros.
 */
#include "base/semver.hpp"

#include <limits>

namespace orvane::semver {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_identifier_char(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; }
bool all_digits(std::string_view s) {
  for (char c : s) {
    if (!is_digit(c)) return false;
  }
  return true;
}

std::optional<std::uint64_t> parse_numeric(std::string_view s) {
  if (s.empty() || !all_digits(s)) return std::nullopt;
  if (s.size() > 1 && s[0] == '0') return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so the value cannot wrap. With 1844674407370955161 read so far, a
    // final 5 gives the 64-bit maximum and is accepted, while a 6 is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::vector<std::string>> split_identifiers(std::string_view s, bool prerelease) {
  std::vector<std::string> parts;
  std::size_t at = 0;
  while (true) {
    std::size_t dot = s.find('.', at);
    std::string_view part = s.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at);
    if (part.empty()) return std::nullopt;
    for (char c : part) {
      if (!is_identifier_char(c)) return std::nullopt;
    }
    // Leading zeros are refused only in a prerelease: `1.0.0-01` fails, `1.0.0+01` passes.
    if (prerelease && all_digits(part) && part.size() > 1 && part[0] == '0') return std::nullopt;
    parts.emplace_back(part);
    if (dot == std::string_view::npos) break;
    at = dot + 1;
  }
  return parts;
}

}  // namespace

std::optional<Version> parse(std::string_view text) {
  Version version;
  // The plus is found first because build metadata may contain hyphens: `1.0.0+a-b` has no
  // prerelease. Cutting at the first hyphen afterwards leaves later ones inside the prerelease, as
  // in `1.0.0-x-y`.
  std::size_t plus = text.find('+');
  std::string_view head = text.substr(0, plus);
  if (plus != std::string_view::npos) {
    std::string_view build = text.substr(plus + 1);
    if (!split_identifiers(build, false)) return std::nullopt;
    version.build = std::string(build);
  }
  std::size_t dash = head.find('-');
  std::string_view core = head.substr(0, dash);
  if (dash != std::string_view::npos) {
    auto prerelease = split_identifiers(head.substr(dash + 1), true);
    if (!prerelease) return std::nullopt;
    version.prerelease = std::move(*prerelease);
  }
  std::size_t first = core.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  std::size_t second = core.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  auto major = parse_numeric(core.substr(0, first));
  auto minor = parse_numeric(core.substr(first + 1, second - first - 1));
  auto patch = parse_numeric(core.substr(second + 1));
  if (!major || !minor || !patch) return std::nullopt;
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

bool is_valid(std::string_view text) { return parse(text).has_value(); }

int compare(const Version& a, const Version& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // With equal core numbers, a version without a prerelease ranks above one that has it.
  if (a.prerelease.empty() || b.prerelease.empty()) {
    if (a.prerelease.empty() == b.prerelease.empty()) return 0;
    return a.prerelease.empty() ? 1 : -1;
  }
  std::size_t n = std::min(a.prerelease.size(), b.prerelease.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& x = a.prerelease[i];
    const std::string& y = b.prerelease[i];
    bool xn = all_digits(x), yn = all_digits(y);
    if (xn && yn) {
      // Without leading zeros the longer number is the larger, so 9 sorts below 10 and numbers
      // beyond 64 bits compare without conversion.
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      if (x != y) return x < y ? -1 : 1;
    } else if (xn != yn) {
      return xn ? -1 : 1;
    } else if (x != y) {
      return x < y ? -1 : 1;
    }
  }
  // When the shared identifiers are equal the longer list ranks higher: `1.0.0-alpha` comes before
  // `1.0.0-alpha.1`.
  if (a.prerelease.size() != b.prerelease.size()) return a.prerelease.size() < b.prerelease.size() ? -1 : 1;
  return 0;
}

}  // namespace orvane::semver
