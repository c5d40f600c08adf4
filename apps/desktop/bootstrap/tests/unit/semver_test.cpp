/*
 * Checks which version strings the parser accepts and how parsed versions are ordered.
 */
#include "base/semver.hpp"

#include <gtest/gtest.h>

namespace orvane::semver {
namespace {

TEST(Semver, Syntax) {
  for (const char* good : {"0.0.0", "1.2.3", "10.20.30", "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-0.3.7",
                           "1.0.0-x.7.z.92", "1.0.0+20130313144700", "1.0.0-beta+exp.sha.5114f85", "1.0.0-a-b--c"}) {
    EXPECT_TRUE(is_valid(good)) << good;
  }
  // Leading zeros are refused in the core numbers and in numeric prerelease parts such as 01, and
  // surrounding spaces are not trimmed.
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "v1.2.3", "01.2.3", "1.02.3", "1.2.03", "1.2.3-", "1.2.3+",
                          "1.2.3-01", "1.2.3-a..b", "1.2.3-a_b", " 1.2.3", "1.2.3 ", "-1.2.3", "1.2.x"}) {
    EXPECT_FALSE(is_valid(bad)) << bad;
  }
}

// Each neighbouring pair is compared both ways. Numeric parts compare as numbers, so beta.2 comes
// before beta.11, and a prerelease comes before its release.
TEST(Semver, Precedence) {
  const char* ordered[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                           "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
                           "1.0.0-rc.1",  "1.0.0",         "1.0.1",
                           "1.1.0",       "2.0.0",         "10.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
    EXPECT_LT(compare(*parse(ordered[i]), *parse(ordered[i + 1])), 0) << ordered[i] << " < " << ordered[i + 1];
    EXPECT_GT(compare(*parse(ordered[i + 1]), *parse(ordered[i])), 0);
  }
  // Build metadata after the plus sign takes no part in the order.
  EXPECT_EQ(compare(*parse("1.0.0+a"), *parse("1.0.0+b")), 0);
}

}  // namespace
}  // namespace orvane::semver
