/*
 * Tests for the rules a parsed receipt must meet and for the path helpers beneath them. A builder
 * returns a receipt that passes, and each table row changes it and states whether it must still
 * pass. The receipt names the running test binary as its executable, so the tests need a Linux
 * /proc. Further tests cover the receipt's location, its install root, reading it from disk, the
 * UUID shape, and comparing and splitting paths. Refusals are matched by error code, which
 * separates a bad receipt, a bad path and a failed read.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/fs.hpp"
#include "core/receipt.hpp"
#include "support/test_support.hpp"

namespace orvane {
namespace {

namespace stdfs = std::filesystem;
using testing::TempDir;

// The kernel keeps this link pointing at the running program. Validation compares the receipt's
// paths with that program, so a valid receipt must name the test binary, wherever it was built.
stdfs::path self_exe() { return stdfs::read_symlink("/proc/self/exe"); }

contracts::NativeInstallReceiptV1 valid_receipt() {
  contracts::NativeInstallReceiptV1 r;
  r.schema_version = 1;
  r.owner = "native";
  r.bundle_id = "com.orvane.desktop";
  r.desktop_version = "0.1.54";
  // A pre-release tag and build metadata are part of the accepted version form, so the valid
  // receipt carries both.
  r.cli_version = "1.4.0-rc.1+build.5";
  r.platform = "linux";
  r.arch = "x86_64";
  r.channel = "stable";
  r.install_root = "/home/u/.local/share/orvane";
  r.executable_path = self_exe();
  r.bootstrapper_path = self_exe();
  r.cli_path = "/bin/true";
  r.artifact_sha256 = std::string(64, 'a');
  r.signing_key_id = "orvane-release-5F8AAC2295376776-1";
  r.installed_entries.push_back({"/x", contracts::NativeInstalledEntryKind::Directory, {}, {}});
  r.retained_versions.push_back({"0.1.54", "/x/releases/0.1.54", std::string(64, 'b')});
  r.update_state = "idle";
  r.installed_at = "2026-12-01T10:00:00Z";
  return r;
}

// No test creates these paths. They serve the checks on the receipt's location; the install root,
// which is resolved on disk, is tested with temporary directories further down.
const stdfs::path kHome = "/home/u";
const stdfs::path kReceiptPath = "/home/u/.local/share/orvane/install-receipt.json";

TEST(ReceiptValidation, ValidReceiptPasses) {
  EXPECT_TRUE(validate_receipt(valid_receipt(), kReceiptPath, kHome).ok());
  EXPECT_EQ(request::expected_receipt_path(kHome), kReceiptPath);
}

TEST(ReceiptValidation, EveryRuleRefuses) {
  using Edit = std::function<void(contracts::NativeInstallReceiptV1&)>;
  struct Case {
    const char* name;
    Edit edit;
    bool valid;
  };
  // Fixed words such as owner, channel and update state are case-sensitive, while hex digits in
  // digests and UUIDs may be upper case. Schema version 2 is refused here although the reader
  // parses it. In "session id dash at 7" the length is still 36, so the position of the dash
  // causes the refusal, not the length.
  const Case cases[] = {
      {"schema 2", [](auto& r) { r.schema_version = 2; }, false},
      {"owner", [](auto& r) { r.owner = "Native"; }, false},
      {"bundle", [](auto& r) { r.bundle_id = "com.orvane.Desktop"; }, false},
      {"platform", [](auto& r) { r.platform = "darwin"; }, false},
      {"arch", [](auto& r) { r.arch = "aarch64"; }, false},
      {"channel rc", [](auto& r) { r.channel = "rc"; }, true},
      {"channel staging", [](auto& r) { r.channel = "staging"; }, true},
      {"channel beta", [](auto& r) { r.channel = "beta"; }, false},
      {"channel Stable", [](auto& r) { r.channel = "Stable"; }, false},
      {"desktop version v", [](auto& r) { r.desktop_version = "v0.1.54"; }, false},
      {"desktop version leading zero", [](auto& r) { r.desktop_version = "0.01.54"; }, false},
      {"cli version two parts", [](auto& r) { r.cli_version = "1.4"; }, false},
      {"digest upper case", [](auto& r) { r.artifact_sha256 = std::string(64, 'F'); }, true},
      {"digest 63", [](auto& r) { r.artifact_sha256 = std::string(63, 'a'); }, false},
      {"digest 65", [](auto& r) { r.artifact_sha256 = std::string(65, 'a'); }, false},
      {"digest g", [](auto& r) { r.artifact_sha256 = std::string(63, 'a') + "g"; }, false},
      {"key id trailing space", [](auto& r) { r.signing_key_id += " "; }, false},
      {"session id upper uuid", [](auto& r) { r.onboarding_session_id = "0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5D"; },
       true},
      {"session id dash at 7", [](auto& r) { r.onboarding_session_id = "0a1b2c3-d4e5f-6a7b-8c9d-0e1f2a3b4c5d"; },
       false},
      {"update state Idle", [](auto& r) { r.update_state = "Idle"; }, false},
      {"update state rollback-required", [](auto& r) { r.update_state = "rollback-required"; }, true},
      {"installedAt empty", [](auto& r) { r.installed_at.clear(); }, false},
      {"no entries", [](auto& r) { r.installed_entries.clear(); }, false},
      {"no retained", [](auto& r) { r.retained_versions.clear(); }, false},
      {"retained v-version", [](auto& r) { r.retained_versions[0].version = "v1.0.0"; }, false},
      {"retained short sha", [](auto& r) { r.retained_versions[0].sha256 = "ab"; }, false},
      {"executable elsewhere", [](auto& r) { r.executable_path = "/bin/sh"; }, false},
      {"bootstrapper elsewhere",
       [](auto& r) {
         // Both paths are changed to the same existing program, so they agree with each other; the
         // row shows that agreement is not enough when neither is the running binary.
         r.executable_path = "/bin/true";
         r.bootstrapper_path = "/bin/true";
       },
       false},
  };
  for (const auto& c : cases) {
    // Each row starts from a fresh receipt, so an edit cannot carry over and hide or cause a
    // failure in a later row.
    auto receipt = valid_receipt();
    c.edit(receipt);
    auto status = validate_receipt(receipt, kReceiptPath, kHome);
    EXPECT_EQ(status.ok(), c.valid) << c.name;
    if (!status.ok()) {
      EXPECT_STREQ(status.error().code(), "receipt-invalid") << c.name;
    }
  }
}

TEST(ReceiptValidation, LinkToTheExecutablePassesAndOtherPathsFail) {
  TempDir dir;
  stdfs::create_symlink(self_exe(), dir / "link");
  auto receipt = valid_receipt();
  // The link's text differs from the binary's path, so this passes only because links are resolved
  // before the comparison.
  receipt.executable_path = (dir / "link").string();
  EXPECT_TRUE(validate_receipt(receipt, kReceiptPath, kHome).ok());
  // The receipt must lie at the one path derived from the home directory: another file name fails,
  // and so does the right file under another home. Doubled separators and "." components make no
  // difference.
  EXPECT_FALSE(validate_receipt(valid_receipt(), "/home/u/.local/share/orvane/other.json", kHome).ok());
  EXPECT_FALSE(validate_receipt(valid_receipt(), kReceiptPath, "/home/v").ok());
  EXPECT_TRUE(validate_receipt(valid_receipt(), "/home/u//.local/share/./orvane/install-receipt.json", kHome).ok());
}

TEST(ReceiptPath, ValidatedPathKeepsTheStatedForm) {
  struct Case {
    std::string text;
    bool ok;
  };
  // The comparison goes by components, so extra separators, "." and a trailing "/" pass. The ".."
  // row is refused even though it would lead to the same file, because ".." is not resolved here.
  const Case cases[] = {
      {"/home/u/.local/share/orvane/install-receipt.json", true},
      {"/home/u/.local/share/orvane/install-receipt.json/", true},
      {"/home/u//.local/share/orvane/install-receipt.json", true},
      {"/home/u/./.local/share/orvane/install-receipt.json", true},
      {"/home/U/.local/share/orvane/install-receipt.json", false},
      {"/home/u/.local/share/orvane/../orvane/install-receipt.json", false},
      {"home/u/.local/share/orvane/install-receipt.json", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto result = validated_receipt_path(c.text, kHome);
    EXPECT_EQ(result.ok(), c.ok) << c.text;
    if (result.ok()) {
      // An accepted path is returned exactly as written, with its extra separators and trailing
      // slash, and not in a normalised form.
      EXPECT_EQ(result.value().native(), c.text);
    } else {
      EXPECT_STREQ(result.error().code(), "receipt-path-invalid");
    }
  }
}

TEST(ReceiptValidation, InstallRootIsTheReceiptsDirectory) {
  TempDir temp;
  const stdfs::path home = temp / "home";
  const stdfs::path directory = home / ".local/share/orvane";
  stdfs::create_directories(directory);
  // The sibling directory must exist because the "other/../orvane" row passes through it when the
  // path is resolved on disk.
  stdfs::create_directories(home / ".local/share/other");
  stdfs::create_directory_symlink(directory, temp / "alias");
  stdfs::create_directory_symlink(home / ".local/share/other", temp / "elsewhere");
  // Unlike the receipt path, the install root is resolved on disk, so a link or ".." that ends at
  // the receipt's own directory passes. Parents, children and siblings of that directory are
  // refused, and so is a relative root, even with the right ending.
  const std::pair<std::string, bool> cases[] = {
      {directory.string(), true},
      {directory.string() + "/", true},
      {(home / ".local//share/./orvane").string(), true},
      {(temp / "alias").string(), true},  // the same directory once links are resolved
      {(home / ".local/share/other/../orvane").string(), true},
      {(temp / "elsewhere").string(), false},
      {(home / ".local/share/other").string(), false},
      {(home / ".local/share").string(), false},
      {(directory / "releases").string(), false},
      {home.string(), false},
      {".local/share/orvane", false},
      {"/", false},
      {"", false},
  };
  for (const auto& [root, valid] : cases) {
    contracts::NativeInstallReceiptV1 receipt = valid_receipt();
    receipt.install_root = root;
    Status result = validate_install_root(receipt, home);
    EXPECT_EQ(result.ok(), valid) << root;
    if (!result.ok()) {
      EXPECT_STREQ(result.error().code(), "receipt-invalid") << root;
    }
  }
}

TEST(ReceiptRead, FileKindsAndContent) {
  TempDir dir;
  stdfs::path good = dir / "good.json";
  // The white space after the object is part of the test: a stored receipt may end in blank lines
  // and still be read.
  testing::write_text(good, contracts::NativeInstallReceiptV1::serialize(valid_receipt()) + "\n  \n", 0600);
  auto read = read_receipt(good);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read.value(), valid_receipt());

  stdfs::create_symlink(good, dir / "link.json");
  // The link leads to a readable receipt and is refused all the same: the path itself must be a
  // regular file, whereas an install root may be reached through a link.
  EXPECT_STREQ(read_receipt(dir / "link.json").error().code(), "receipt-path-invalid");
  EXPECT_STREQ(read_receipt(dir.path()).error().code(), "receipt-path-invalid");
  // A missing file counts as a failed read, not as a bad path, which keeps it apart from the link
  // and directory cases above.
  EXPECT_STREQ(read_receipt(dir / "missing.json").error().code(), "receipt-read-failed");
  // A comma after the object is enough to refuse the file, and it is reported as an invalid
  // receipt because the read itself succeeded.
  testing::write_text(dir / "trailing.json", contracts::NativeInstallReceiptV1::serialize(valid_receipt()) + "\n,",
                      0600);
  EXPECT_STREQ(read_receipt(dir / "trailing.json").error().code(), "receipt-invalid");
  auto error = read_receipt(dir / "missing.json").error();
  // The error for a missing file carries no cause, so its display form is the code alone.
  EXPECT_FALSE(error.source().has_value());
}

TEST(Uuid, Shapes) {
  EXPECT_TRUE(is_uuid("0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d"));
  EXPECT_TRUE(is_uuid("0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5D"));
  // One digit short, then a "g" that is not a hex digit, then a first dash moved one place to the
  // right. The last keeps the full length of 36, so only a check of dash positions catches it.
  EXPECT_FALSE(is_uuid("0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5"));
  EXPECT_FALSE(is_uuid("0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5g"));
  EXPECT_FALSE(is_uuid("0a1b2c3d4-e5f-6a7b-8c9d-0e1f2a3b4c5d"));
}

TEST(PathEquality, ComponentRules) {
  // The comparison uses the text alone. Repeated separators, a trailing "/" and a "." after the
  // first component are ignored, but a leading "." counts, so "./a" differs from "a". ".." is
  // never folded, because behind a symbolic link "/a/.." need not be "/".
  EXPECT_TRUE(fs::paths_equal("/a/b", "/a//b/"));
  EXPECT_TRUE(fs::paths_equal("/a/./b", "/a/b"));
  EXPECT_TRUE(fs::paths_equal("./a", "./a/."));
  EXPECT_FALSE(fs::paths_equal("./a", "a"));
  EXPECT_FALSE(fs::paths_equal("/a/../b", "/b"));
  EXPECT_FALSE(fs::paths_equal("/a/B", "/a/b"));
  EXPECT_FALSE(fs::paths_equal("a/b", "/a/b"));
}

TEST(PathSplit, EveryPieceBetweenSeparators) {
  using Pieces = std::vector<std::string_view>;
  struct Case {
    const char* path;
    Pieces pieces;
  };
  // A path with n separators gives n + 1 pieces, empty ones included: "/a//b/" has four and gives
  // five pieces. Empty text gives one empty piece, not an empty list. Nothing is dropped or
  // resolved, so "." and ".." remain visible to the caller.
  const Case cases[] = {
      {"", {""}},
      {"a", {"a"}},
      {"/", {"", ""}},
      {"/a//b/", {"", "a", "", "b", ""}},
      {"./a/../b", {".", "a", "..", "b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(fs::split_path(c.path), c.pieces) << c.path;
}

}  // namespace
}  // namespace orvane
