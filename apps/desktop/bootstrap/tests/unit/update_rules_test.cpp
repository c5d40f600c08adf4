// Pure rules of the update path: timestamps, the release order, archive entry paths, the receipt
// derivation.
#include <gtest/gtest.h>

#include "core/policy.hpp"
#include "update/activate.hpp"
#include "update/apply_update.hpp"
#include "update/receipt_rewrite.hpp"

namespace orvane {
namespace {

// The offset is subtracted to reach UTC: 00:00 at +02:00 is 22:00 the day before, and 20:30 at
// -01:30 is 22:00 the same day. Lower-case t and z are accepted, and the fraction is scaled to
// nanoseconds, so ".5" becomes 500000000.
TEST(Rfc3339, InstantsWithTheirOffsetApplied) {
  struct Case {
    const char* text;
    std::int64_t seconds;
    std::uint32_t nanoseconds;
  };
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0, 0},
      {"2030-01-01T00:00:00+02:00", 1893448800, 0},  // = 2029-12-31T22:00:00Z
      {"2029-12-31T22:00:00Z", 1893448800, 0},
      {"2029-12-31T20:30:00-01:30", 1893448800, 0},
      {"2024-02-29T12:00:00.5Z", 1709208000, 500000000},
      {"2024-02-29T12:00:00.000000001Z", 1709208000, 1},
      {"2024-02-29t12:00:00z", 1709208000, 0},
      {"2000-01-01T00:00:00-00:00", 946684800, 0},
      {"9999-12-31T23:59:59Z", 253402300799, 0},  // beyond what 64-bit nanoseconds since 1970 can hold
  };
  for (const Case& c : cases) {
    auto instant = policy::parse_rfc3339(c.text);
    ASSERT_TRUE(instant) << c.text;
    EXPECT_EQ(instant->seconds, c.seconds) << c.text;
    EXPECT_EQ(instant->nanoseconds, c.nanoseconds) << c.text;
  }
}

// The cases cover a missing offset, impossible dates such as 29 February in a non-leap year, the
// leap second :60, an empty fraction or one of ten digits, offsets out of range or without the
// colon, fields of the wrong width, and stray characters at either end.
TEST(Rfc3339, RefusesWhatIsNotOneInstant) {
  for (const char* text : {"",
                           "2030-01-01T00:00:00",
                           "2030-01-01 00:00:00Z",
                           "2030-02-30T00:00:00Z",
                           "2023-02-29T00:00:00Z",
                           "2030-13-01T00:00:00Z",
                           "2030-00-10T00:00:00Z",
                           "2030-04-31T00:00:00Z",
                           "2030-01-01T24:00:00Z",
                           "2030-01-01T23:60:00Z",
                           "2030-01-01T23:59:60Z",
                           "2030-01-01T00:00:00.Z",
                           "2030-01-01T00:00:00.0000000001Z",
                           "2030-01-01T00:00:00+2:00",
                           "2030-01-01T00:00:00+24:00",
                           "2030-01-01T00:00:00+02:60",
                           "2030-01-01T00:00:00+0200",
                           "2030-1-01T00:00:00Z",
                           "30-01-01T00:00:00Z",
                           "2030-01-01T00:00:00Z ",
                           " 2030-01-01T00:00:00Z",
                           "2030-01-01T00:00:00ZZ",
                           "2030-01-01T00:00Z",
                           "+2030-01-01T00:00:00Z"}) {
    EXPECT_FALSE(policy::parse_rfc3339(text)) << text;
  }
}

// Expiry is tested as now < expiry, so the order must hold down to one nanosecond and equality
// must count as expired.
TEST(Rfc3339, ComparisonToTheNanosecond) {
  // The two-hour offset brings this to second 1893448800 plus 2 ns, the value the comparisons
  // below are built around.
  auto expiry = *policy::parse_rfc3339("2030-01-01T00:00:00.000000002+02:00");
  auto at = [](std::int64_t seconds, std::uint32_t nanoseconds) { return policy::Instant{seconds, nanoseconds}; };
  EXPECT_LT(at(1893448800, 1), expiry);
  EXPECT_FALSE(at(1893448800, 2) < expiry);  // the same instant is already expired
  EXPECT_FALSE(at(1893448800, 3) < expiry);
  // This line compiles only where system_clock counts in nanoseconds or finer, because the
  // standard library refuses an implicit conversion that would lose precision.
  auto now = policy::instant_of(std::chrono::system_clock::time_point{std::chrono::nanoseconds{1893448800000000002}});
  EXPECT_EQ(now, expiry);
}

// Semantic versioning gives build metadata no rank, so it serves here only as a tie-breaker:
// rc.1+9 stays below rc.2. Identifiers compare one by one: numbers by value (9 below 10), then by
// length when the values are equal (0 below 00), numbers below text, and text by characters (b10
// below b2). If one list is a prefix of the other, the shorter is lower.
TEST(ReleaseOrder, PrecedenceThenBuildMetadata) {
  // Each pair: the first orders strictly below the second.
  const std::pair<const char*, const char*> below[] = {
      {"1.2.2", "1.2.3"},      {"1.2.3-rc.1", "1.2.3"},  {"1.2.3", "1.2.3+7"},           {"1.2.3+b10", "1.2.3+b2"},
      {"1.2.3+9", "1.2.3+10"}, {"1.2.3+0", "1.2.3+00"},  {"1.2.3+00", "1.2.3+1"},        {"1.2.3+1", "1.2.3+01"},
      {"1.2.3+1", "1.2.3+a"},  {"1.2.3+a", "1.2.3+a.0"}, {"1.2.3-rc.1+9", "1.2.3-rc.2"}, {"1.2.3+x.2", "1.2.3+x.10"},
  };
  for (const auto& [low, high] : below) {
    auto a = semver::parse(low), b = semver::parse(high);
    ASSERT_TRUE(a && b) << low << " " << high;
    // Both directions are checked, since a comparison that is not antisymmetric could accept an
    // upgrade and its reverse.
    EXPECT_LT(update::compare_release_versions(*a, *b), 0) << low << " < " << high;
    EXPECT_GT(update::compare_release_versions(*b, *a), 0) << high << " > " << low;
  }
  // Only identical metadata may compare as equal.
  EXPECT_EQ(update::compare_release_versions(*semver::parse("1.2.3+a.1"), *semver::parse("1.2.3+a.1")), 0);
}

// Accepted paths come back normalized: doubled slashes, inner "." parts and trailing slashes
// disappear. That gives an entry one spelling, so "lib/" and "lib/." both yield "lib".
TEST(ArchiveEntryPath, RelativeNormalNamesOnly) {
  const std::pair<const char*, const char*> accepted[] = {
      {"orvane-desktop", "orvane-desktop"},
      {"lib/", "lib"},
      {"lib//x.so", "lib/x.so"},
      {"lib/./x.so", "lib/x.so"},
      {"a/b/c/", "a/b/c"},
      {".hidden", ".hidden"},
      {"a/..b", "a/..b"},
      {"lib/.", "lib"},
  };
  for (const auto& [path, expected] : accepted) {
    auto normalized = update::release_entry_path(path);
    ASSERT_TRUE(normalized) << path;
    EXPECT_EQ(*normalized, expected);
  }
  // Absolute paths, a leading "." and any ".." part are refused outright, even where "a/../b"
  // would resolve inside the tree. Only a whole ".." part counts, which is why "a/..b" is accepted
  // above.
  for (const char* path : {"/abs", "//abs", "./x", ".", "./", "../x", "a/../b", "a/..", "..", "", "/", "//"}) {
    EXPECT_FALSE(update::release_entry_path(path)) << path;
  }
}

// With three retained releases the new one makes four. The newest two, c and 1.1.0, are kept, and
// the paths of a and b are returned as dropped, oldest first.
TEST(ReceiptDerivation, AppendsTheReleaseAndKeepsTheNewestTwo) {
  contracts::NativeInstallReceiptV1 old;
  old.desktop_version = "1.0.0";
  old.cli_version = "1.4.0";
  old.channel = "rc";
  old.artifact_sha256 = std::string(64, 'c');
  old.update_state = "staged";
  old.installed_at = "2026-01-01T00:00:00Z";
  old.onboarding_session_id = "5b3c1f0e-0000-4000-8000-000000000000";
  // The list runs from oldest to newest, and the derivation relies on that order rather than on
  // comparing versions or dates.
  old.retained_versions = {{"0.8.0", "/r/releases/a", std::string(64, 'a')},
                           {"0.9.0", "/r/releases/b", std::string(64, 'b')},
                           {"1.0.0", "/r/releases/c", std::string(64, 'c')}};
  contracts::DesktopChannelManifestV1 manifest;
  manifest.desktop_version = "1.1.0";
  manifest.cli_version = "1.5.0";
  manifest.channel = "stable";
  std::string digest(64, 'd');

  auto derived = update::derive_receipt(old, manifest, "/r/releases/1.1.0-dddddddddddd", digest);
  EXPECT_EQ(derived.dropped_paths, (std::vector<std::string>{"/r/releases/a", "/r/releases/b"}));
  // Starting from a copy of the old receipt makes the comparison cover the untouched fields too:
  // update state, installation time and onboarding session must come through unchanged.
  contracts::NativeInstallReceiptV1 expected = old;
  expected.desktop_version = "1.1.0";
  expected.cli_version = "1.5.0";
  expected.channel = "stable";
  expected.artifact_sha256 = digest;
  expected.retained_versions = {{"1.0.0", "/r/releases/c", std::string(64, 'c')},
                                {"1.1.0", "/r/releases/1.1.0-dddddddddddd", digest}};
  EXPECT_EQ(derived.receipt, expected);

  // One retained version: nothing is dropped.
  old.retained_versions.resize(1);
  derived = update::derive_receipt(old, manifest, "/r/releases/1.1.0-dddddddddddd", digest);
  EXPECT_TRUE(derived.dropped_paths.empty());
  // The single old release plus the new one exactly fills the two places.
  EXPECT_EQ(derived.receipt.retained_versions.size(), 2u);
}

}  // namespace
}  // namespace orvane
