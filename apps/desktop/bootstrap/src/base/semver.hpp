#pragma once
// Semantic Versioning 2.0.0: parsing and precedence.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::semver {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> prerelease;  // dot-separated identifiers
  std::string build;                    // ignored for precedence
};

std::optional<Version> parse(std::string_view text);
bool is_valid(std::string_view text);

// Precedence: negative, zero or positive (build metadata ignored).
int compare(const Version& a, const Version& b);

}  // namespace orvane::semver
