/*
 * Tests for reading and writing the install receipt as JSON. A builder assembles a complete
 * document as text, in which members can be swapped, left out or added; working on text lets rows
 * hold forms such as a repeated key, "-0" or a broken escape. The reader tests pass these
 * documents to deserialize, and the writer tests start from the receipt that the unchanged
 * document parses to. The writer is then held to an exact layout, to its escapes and to a round
 * trip through the reader.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "contracts/records.hpp"

namespace orvane::contracts {
namespace {

// A receipt document with every key; `replace` swaps the text of one member's value.
std::string receipt_document(const std::map<std::string, std::string>& replace = {},
                             const std::string& extra_members = "") {
  // Each value is raw JSON text, so a string carries its own quotes. The vector keeps the members
  // in this order, where a map would sort them. The two identity members default to null, which
  // the test of absent optionals relies on.
  std::vector<std::pair<std::string, std::string>> members = {
      {"schemaVersion", "1"},
      {"owner", "\"native\""},
      {"bundleId", "\"com.orvane.desktop\""},
      {"desktopVersion", "\"0.1.54\""},
      {"cliVersion", "\"1.4.0\""},
      {"platform", "\"linux\""},
      {"arch", "\"x86_64\""},
      {"channel", "\"stable\""},
      {"installRoot", "\"/home/u/.local/share/orvane\""},
      {"executablePath", "\"/home/u/.local/share/orvane/current/orvane-desktop\""},
      {"bootstrapperPath", "\"/home/u/.local/share/orvane/current/orvane-desktop\""},
      {"cliPath", "\"/home/u/.local/bin/orvane\""},
      {"artifactSha256", "\"" + std::string(64, 'a') + "\""},
      {"signingKeyId", "\"orvane-release-5F8AAC2295376776-1\""},
      {"osSigningIdentity", "null"},
      {"onboardingSessionId", "null"},
      {"installedEntries",
       R"([{"path":"/home/u/.local/share/orvane","kind":"directory","sha256":null,"linkTarget":null}])"},
      {"retainedVersions", R"([{"version":"0.1.54","path":"/r/0.1.54","sha256":")" + std::string(64, 'b') + "\"}]"},
      {"updateState", "\"idle\""},
      {"installedAt", "\"2026-12-01T10:00:00Z\""},
  };
  std::string out = "{";
  bool first = true;
  for (auto& [key, value] : members) {
    auto it = replace.find(key);
    // "<absent>" is a marker, not a value: it leaves the member out. The skip comes before the
    // comma is written, so removing any member, even the first, leaves no stray comma.
    if (it != replace.end() && it->second == "<absent>") continue;
    if (!first) out += ",";
    first = false;
    // A key in replace that matches no member has no effect; keys the document does not already
    // have must go through extra_members.
    out += "\"" + key + "\":" + (it != replace.end() ? it->second : value);
  }
  // Appended as it stands, so the caller's text must begin with its own comma, as in
  // ",\"extra\":1".
  out += extra_members;
  out += "}";
  return out;
}

TEST(ReceiptReader, AcceptsAndRefuses) {
  struct Case {
    const char* name;
    std::string document;
    bool accepted;
  };
  // The reader checks form, not meaning. schemaVersion must be a plain integer from 0 to 255, so
  // "-0", "1.0" and "1e0" are refused while 2 and 255 pass; an empty owner passes too. Whether
  // such values are acceptable is decided later by validate_receipt. Unknown, repeated or
  // differently capitalised keys are refused at both levels, and only white space may follow the
  // object. Of the top-level members, only the two identity ones may be absent.
  const Case cases[] = {
      {"complete", receipt_document(), true},
      {"final line feed and spaces", receipt_document() + "\n  \t\r\n", true},
      {"trailing character", receipt_document() + "\nx", false},
      {"second object", receipt_document() + receipt_document(), false},
      {"optionals absent", receipt_document({{"osSigningIdentity", "<absent>"}, {"onboardingSessionId", "<absent>"}}),
       true},
      {"installedAt absent", receipt_document({{"installedAt", "<absent>"}}), false},
      {"installedEntries null", receipt_document({{"installedEntries", "null"}}), false},
      {"installedEntries empty", receipt_document({{"installedEntries", "[]"}}), true},
      {"extra key", receipt_document({}, ",\"extra\":1"), false},
      {"capitalised key", receipt_document({{"schemaVersion", "<absent>"}}, ",\"SchemaVersion\":1"), false},
      {"schemaVersion 2", receipt_document({{"schemaVersion", "2"}}), true},
      {"schemaVersion 255", receipt_document({{"schemaVersion", "255"}}), true},
      {"schemaVersion 256", receipt_document({{"schemaVersion", "256"}}), false},
      {"schemaVersion -1", receipt_document({{"schemaVersion", "-1"}}), false},
      {"schemaVersion -0", receipt_document({{"schemaVersion", "-0"}}), false},
      {"schemaVersion 1.0", receipt_document({{"schemaVersion", "1.0"}}), false},
      {"schemaVersion 1e0", receipt_document({{"schemaVersion", "1e0"}}), false},
      {"schemaVersion string", receipt_document({{"schemaVersion", "\"1\""}}), false},
      {"owner twice", receipt_document({}, ",\"owner\":\"native\""), false},
      {"owner null", receipt_document({{"owner", "null"}}), false},
      {"owner number", receipt_document({{"owner", "3"}}), false},
      {"empty owner", receipt_document({{"owner", "\"\""}}), true},
      {"kind capitalised", receipt_document({{"installedEntries", R"([{"path":"/a","kind":"Directory"}])"}}), false},
      {"kind unknown", receipt_document({{"installedEntries", R"([{"path":"/a","kind":"folder"}])"}}), false},
      {"entry extra key", receipt_document({{"installedEntries", R"([{"path":"/a","kind":"file","x":1}])"}}), false},
      {"entry repeated key", receipt_document({{"installedEntries", R"([{"path":"/a","path":"/a","kind":"file"}])"}}),
       false},
      {"entry without optionals", receipt_document({{"installedEntries", R"([{"path":"/a","kind":"directory"}])"}}),
       true},
      {"retained missing sha", receipt_document({{"retainedVersions", R"([{"version":"1.0.0","path":"/a"}])"}}), false},
      {"invalid utf-8", receipt_document({{"owner", "\"na\xff\""}}), false},
      {"bad escape", receipt_document({{"owner", "\"\\q\""}}), false},
      {"truncated", receipt_document().substr(0, 40), false},
      {"not an object", "[]", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    auto result = NativeInstallReceiptV1::deserialize(c.document);
    // The error message is read only for a refused document, since an accepted one holds no error.
    EXPECT_EQ(result.ok(), c.accepted) << c.name << (result.ok() ? "" : ": " + result.error().message);
  }
}

TEST(ReceiptReader, EntryKindsAndOptionals) {
  // The order must match the numeric order of the enum, because the loop index is compared with
  // the cast value: "symlink" stands at index 2 and must parse to the enumerator with value 2.
  // Reordering the enum breaks this, and a new kind needs an entry here and a higher loop bound.
  const char* kinds[] = {"file", "directory", "symlink", "path-entry", "shortcut", "registry-entry"};
  for (int i = 0; i < 6; ++i) {
    auto result = NativeInstallReceiptV1::deserialize(
        receipt_document({{"installedEntries", std::string(R"([{"path":"/a","kind":")") + kinds[i] +
                                                   R"(","sha256":"ab","linkTarget":null}])"}}));
    ASSERT_TRUE(result.ok()) << kinds[i];
    EXPECT_EQ(static_cast<int>(result.value().installed_entries[0].kind), i);
    EXPECT_EQ(to_string(result.value().installed_entries[0].kind), kinds[i]);
    // "ab" is no SHA-256 digest, yet the reader keeps it as given; it does not check the form of
    // this field.
    EXPECT_EQ(result.value().installed_entries[0].sha256, std::optional<std::string>("ab"));
    EXPECT_FALSE(result.value().installed_entries[0].link_target.has_value());
  }
  // An absent optional and an explicit null must give equal receipts, so code that uses the
  // receipt cannot tell them apart.
  auto absent = NativeInstallReceiptV1::deserialize(
      receipt_document({{"osSigningIdentity", "<absent>"}, {"onboardingSessionId", "<absent>"}}));
  auto null = NativeInstallReceiptV1::deserialize(receipt_document());
  ASSERT_TRUE(absent.ok() && null.ok());
  EXPECT_EQ(absent.value(), null.value());
}

NativeInstallReceiptV1 sample_receipt() {
  auto result = NativeInstallReceiptV1::deserialize(receipt_document());
  // The fatal ASSERT macros return without a value and so cannot be used in a function that
  // returns one; a failure is recorded here and the function goes on.
  EXPECT_TRUE(result.ok());
  return result.value();
}

TEST(ReceiptWriter, ExactPrettyLayout) {
  NativeInstallReceiptV1 receipt = sample_receipt();
  // With this list cleared, one expected text covers both forms: an empty list stays on one line
  // as "[]", while installedEntries shows the nested layout.
  receipt.retained_versions.clear();
  // The comparison is byte for byte: two spaces per level, members in a fixed order, empty
  // optionals written as null, and no line feed after the last brace. A caller that wants a final
  // line feed adds it.
  std::string expected =
      "{\n"
      "  \"schemaVersion\": 1,\n"
      "  \"owner\": \"native\",\n"
      "  \"bundleId\": \"com.orvane.desktop\",\n"
      "  \"desktopVersion\": \"0.1.54\",\n"
      "  \"cliVersion\": \"1.4.0\",\n"
      "  \"platform\": \"linux\",\n"
      "  \"arch\": \"x86_64\",\n"
      "  \"channel\": \"stable\",\n"
      "  \"installRoot\": \"/home/u/.local/share/orvane\",\n"
      "  \"executablePath\": \"/home/u/.local/share/orvane/current/orvane-desktop\",\n"
      "  \"bootstrapperPath\": \"/home/u/.local/share/orvane/current/orvane-desktop\",\n"
      "  \"cliPath\": \"/home/u/.local/bin/orvane\",\n"
      "  \"artifactSha256\": \"" +
      std::string(64, 'a') +
      "\",\n"
      "  \"signingKeyId\": \"orvane-release-5F8AAC2295376776-1\",\n"
      "  \"osSigningIdentity\": null,\n"
      "  \"onboardingSessionId\": null,\n"
      "  \"installedEntries\": [\n"
      "    {\n"
      "      \"path\": \"/home/u/.local/share/orvane\",\n"
      "      \"kind\": \"directory\",\n"
      "      \"sha256\": null,\n"
      "      \"linkTarget\": null\n"
      "    }\n"
      "  ],\n"
      "  \"retainedVersions\": [],\n"
      "  \"updateState\": \"idle\",\n"
      "  \"installedAt\": \"2026-12-01T10:00:00Z\"\n"
      "}";
  EXPECT_EQ(NativeInstallReceiptV1::serialize(receipt), expected);
}

TEST(ReceiptWriter, TwoElementListsAndEscapes) {
  NativeInstallReceiptV1 receipt = sample_receipt();
  receipt.retained_versions.push_back({"0.1.55", "/r/0.1.55", std::string(64, 'c')});
  receipt.install_root = std::string("q\"b\\/\b\t\n\f\r\x01\x1f") + "\xc3\xa9\xe2\x82\xac";
  std::string text = NativeInstallReceiptV1::serialize(receipt);
  EXPECT_NE(text.find("\"installRoot\": \"q\\\"b\\\\/\\b\\t\\n\\f\\r\\u0001\\u001f\xc3\xa9\xe2\x82\xac\""),
            std::string::npos)
      << text;
  // Looks for the seam between two list elements: the closing brace with its comma, then the next
  // brace on a line of its own.
  EXPECT_NE(text.find("    },\n    {\n      \"version\": \"0.1.55\""), std::string::npos) << text;
}

TEST(ReceiptWriter, RoundTripKeepsEveryField) {
  NativeInstallReceiptV1 receipt = sample_receipt();
  // The literal is split after \\x07 because a hex escape takes in every hex digit that follows,
  // and the "b" and "e" of "bell" would otherwise become part of it.
  receipt.install_root =
      "/home/\"quoted\"/back\\slash/\x07"
      "bell/\xc3\xa9t\xc3\xa9";
  receipt.cli_path = "\xe6\x97\xa5\xe6\x9c\xac/\x1b[0m";
  receipt.os_signing_identity = "identity";
  receipt.onboarding_session_id = std::nullopt;
  // The line feed at the end of the link target must survive as data, and the unset digest must
  // come back unset.
  receipt.installed_entries.push_back({"/l", NativeInstalledEntryKind::Symlink, std::nullopt, "target\n"});
  // The added line feed gives the text the form of a file that ends in a newline, which the reader
  // accepts.
  std::string text = NativeInstallReceiptV1::serialize(receipt) + "\n";
  auto back = NativeInstallReceiptV1::deserialize(text);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(back.value(), receipt);
  NativeInstallReceiptV1 copy = NativeInstallReceiptV1::clone(receipt);
  // Changing an element of the clone's list must not reach the original, which would happen if the
  // two shared the list.
  copy.installed_entries[0].path = "changed";
  EXPECT_NE(copy.installed_entries[0].path, receipt.installed_entries[0].path);
}

}  // namespace
}  // namespace orvane::contracts
