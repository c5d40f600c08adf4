// `orvane-desktop apply-update --request <path>` end to end: a real install root, a release served by
// a loopback HTTPS server, policies and manifests signed by the minisign tool.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <future>
#include <set>
#include <stdexcept>
#include <thread>

#include "core/policy.hpp"
#include "support/request_fixtures.hpp"
#include "support/update_fixtures.hpp"
#include "update/activate.hpp"
#include "update/apply_update.hpp"

namespace orvane::testing {
namespace {

// The regular files below `directory` (links followed) by relative path, with their content.
std::map<std::string, std::string> tree_files(const stdfs::path& directory) {
  // Keys are relative to the root, so trees in different places can be compared. Directories are
  // not recorded, and a missing root throws.
  std::map<std::string, std::string> files;
  for (const auto& item : stdfs::recursive_directory_iterator(directory)) {
    if (item.is_regular_file()) files[stdfs::relative(item.path(), directory).string()] = read_text(item.path());
  }
  return files;
}

// Everything below `directory` as it is, links not followed: a directory, a link's target text or a
// file's size and a hash of its content, by relative path.
std::map<std::string, std::string> tree_as_it_is(const stdfs::path& directory) {
  std::map<std::string, std::string> entries;
  for (const auto& item : stdfs::recursive_directory_iterator(directory)) {
    const std::string name = item.path().lexically_relative(directory).string();
    if (item.is_symlink()) {
      entries[name] = "link to " + stdfs::read_symlink(item.path()).string();
    } else if (item.is_directory()) {
      entries[name] = "directory";
    } else {
      const std::string content = read_text(item.path());
      entries[name] = std::to_string(content.size()) + " bytes, " + std::to_string(std::hash<std::string>{}(content));
    }
  }
  return entries;
}

// What a release unpacked from `entries` holds: its regular files, by path.
std::map<std::string, std::string> archive_files(const std::vector<TarEntry>& entries) {
  std::map<std::string, std::string> files;
  for (const TarEntry& entry : entries) {
    // Directories and links are skipped to match what is compared on disk. If a path occurs twice,
    // the later entry's content replaces the earlier one.
    if (entry.kind == TarEntry::Kind::File) files[entry.path] = entry.content;
  }
  return files;
}

// A test calls offer() first, which builds the installation and the signed release, then apply(),
// which runs the command in its own process, and then checks links, releases and receipt.
// expect_no_leftovers() needs a preceding apply(), because that sets request_.
class ApplyUpdateCommand : public ::testing::Test {
 protected:
  // The offer of 1.1.0 over an installed 1.0.0; the receipt retains an older 0.9.0 as well.
  void offer(const std::vector<TarEntry>& entries = release_entries("desktop 1.1.0\n"),
             const InstallOptions& options = {}) {
    offer_ = make_offer(temp_, server_, "1.1.0", entries, options);
    InstallLayout& install = offer_.install;
    // Release directories are named by version and the first 12 digits of the digest, here twelve
    // nines from the 64 recorded below.
    older_ = install.releases / "0.9.0-999999999999";
    stdfs::create_directories(older_);
    write_text(older_ / "orvane-desktop", "desktop 0.9.0\n", 0755);
    // The oldest release goes to the front, because the list runs from old to new with the active
    // release last.
    install.receipt.retained_versions.insert(install.receipt.retained_versions.begin(),
                                             {"0.9.0", older_.string(), std::string(64, '9')});
    write_install_receipt(install);
    // The text is taken after the rewrite, so it includes 0.9.0 and can be compared byte for byte
    // when a run must change nothing.
    receipt_before_ = read_text(receipt_path());
  }
  RunResult apply(const std::map<std::string, std::optional<std::string>>& env = {}) {
    // Each run gets a newly written request, since the command removes the one it was given. The
    // path is kept to check that removal.
    request_ = write_update_request(offer_.install.home, offer_.policy_id, offer_.record.sha256);
    return run_apply_update(offer_.install.home, request_, env);
  }
  stdfs::path receipt_path() const { return offer_.install.root / "install-receipt.json"; }
  // For 1.1.0 this is "1.1.0-" and the first 12 digits of the artifact's digest.
  stdfs::path new_release() const { return offer_.install.releases / ("1.1.0-" + offer_.record.sha256.substr(0, 12)); }
  // Nothing of the run is left but what the outcome keeps.
  void expect_no_leftovers() {
    // After success and failure alike, the temporary links, the unpacking directory, the
    // downloaded file and the request must be gone.
    const stdfs::path& root = offer_.install.root;
    EXPECT_FALSE(entry_exists(root / "current.next"));
    EXPECT_FALSE(entry_exists(root / "current.rollback"));
    EXPECT_FALSE(entry_exists(update::stage_directory_path(offer_.install.releases, "1.1.0", offer_.record.sha256)));
    EXPECT_TRUE(stdfs::is_empty(root / "staging"));
    EXPECT_FALSE(entry_exists(request_));
  }

  TempDir temp_;
  TlsServer server_;
  UpdateOffer offer_;
  stdfs::path older_;
  stdfs::path request_;
  std::string receipt_before_;
};

TEST_F(ApplyUpdateCommand, InstallsTheSignedReleaseAndRewritesTheReceipt) {
  offer();
  RunResult result = apply();
  // The test stops here on failure, since the links and the receipt read below would not describe
  // a new release.
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");

  const InstallLayout& install = offer_.install;
  EXPECT_EQ(link_text(install.root / "current"), new_release().string());
  // The link to the previous release moves along with `current`, so 1.0.0 stays reachable.
  EXPECT_EQ(link_text(install.root / "current.previous"), install.active.string());
  EXPECT_EQ(read_text(install.root / "current" / "orvane-desktop"), "desktop 1.1.0\n");
  EXPECT_EQ(mode_of(new_release() / "orvane-cli"), 0755u);

  auto receipt = read_install_receipt(install);
  // The expectation starts from the old receipt and changes only the fields an update may touch,
  // so the comparison also shows that the others survive.
  auto expected = install.receipt;
  expected.desktop_version = "1.1.0";
  expected.cli_version = "1.5.0";
  expected.channel = "stable";
  expected.artifact_sha256 = offer_.record.sha256;
  // Two releases are retained, the one just replaced and the new one. With 0.9.0, 1.0.0 and 1.1.0
  // at hand, 0.9.0 drops out.
  expected.retained_versions = {{"1.0.0", install.active.string(), std::string(64, 'a')},
                                {"1.1.0", new_release().string(), offer_.record.sha256}};
  EXPECT_EQ(receipt, expected);
  std::string text = read_text(receipt_path());
  EXPECT_EQ(text.substr(text.size() - 2), "}\n");
  EXPECT_EQ(mode_of(receipt_path()), 0600u);

  EXPECT_FALSE(entry_exists(older_)) << "the release the receipt dropped is pruned";
  EXPECT_TRUE(stdfs::exists(install.active / "orvane-cli"));
  expect_no_leftovers();
  // Only the archive comes over the network; the policy and the manifest are read from the home
  // directory.
  ASSERT_EQ(server_.requests().size(), 1u);
}

// The health check is repeated after the switch, so a release can pass in the stage and still fail
// once active. The switch is then undone, the new release deleted and the receipt left as it was.
TEST_F(ApplyUpdateCommand, AReleaseFailingThroughCurrentIsRolledBack) {
  offer();
  // The release's orvane-cli passes in the stage and fails once it runs through `current`.
  RunResult result = apply({{"STANDIN_CLI_VERSION_EXIT", "5"}, {"STANDIN_CLI_VERSION_EXIT_IF_PATH_HAS", "/current/"}});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "health-check-failed\n");
  const InstallLayout& install = offer_.install;
  EXPECT_EQ(link_text(install.root / "current"), install.active.string());
  // Both links name 1.0.0 after the rollback; the one to the previous release is not taken away
  // again.
  EXPECT_EQ(link_text(install.root / "current.previous"), install.active.string());
  EXPECT_FALSE(entry_exists(new_release()));
  EXPECT_EQ(read_text(receipt_path()), receipt_before_);
  // Old releases are pruned only after a successful update, so a rollback keeps 0.9.0.
  EXPECT_TRUE(entry_exists(older_));
  expect_no_leftovers();
}

TEST_F(ApplyUpdateCommand, AnArchiveThatBreaksThePathRulesIsRefused) {
  // The other entries are valid; a single bad path refuses the whole archive.
  offer(release_entries("desktop 1.1.0\n", {{"../escaped", TarEntry::Kind::File, "x", 0644, {}}}));
  RunResult result = apply();
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "update-archive-path-invalid\n");
  // The stage lies directly below the releases directory, so "../escaped" would have landed here.
  EXPECT_FALSE(entry_exists(offer_.install.releases / "escaped"));
  EXPECT_EQ(link_text(offer_.install.root / "current"), offer_.install.active.string());
  EXPECT_EQ(read_text(receipt_path()), receipt_before_);
  expect_no_leftovers();
}

TEST_F(ApplyUpdateCommand, FailuresOfTheDiskAroundTheDownload) {
  offer();
  stdfs::path download = update::download_file_path(offer_.install.root, offer_.record.sha256);
  struct Case {
    std::string fault;
    std::string code;
    bool installed;
  };
  // The cases share one installation, so their order matters. The first two leave 1.0.0 active and
  // the next run starts from the same state; the third installs 1.1.0 and therefore has to be
  // last.
  const Case cases[] = {
      {"open-read:.download", "update-download-read-failed", false},
      {"fsync:", "update-stage-failed", false},
      {"unlink:.download", "update-stage-cleanup-failed", true},
  };
  for (const Case& c : cases) {
    RunResult result = apply(fault_injection_env({{"ORVANE_FAULT_FAIL", c.fault}}));
    // Even the run that has installed the release ends with status 1, because its download could
    // not be removed.
    EXPECT_EQ(result.status, 1) << c.fault;
    EXPECT_EQ(result.err, c.code + "\n") << c.fault;
    EXPECT_EQ(link_text(offer_.install.root / "current"),
              (c.installed ? new_release() : offer_.install.active).string())
        << c.fault;
    // The cleanup failure is reported with the release active and the download still there.
    EXPECT_EQ(entry_exists(download), c.installed) << c.fault;
  }
}

TEST_F(ApplyUpdateCommand, AFullDiskWhileUnpackingChangesNothing) {
  offer();
  const InstallLayout& install = offer_.install;
  // A snapshot of the contents, not just of the link, shows that the failed unpacking did not
  // touch the active release, which has a file of the same name.
  auto active_before = tree_files(install.active);
  // Every write to the new release's orvane-desktop fails as on a full disk; the receipt write later
  // finds space again.
  RunResult result = apply(fault_injection_env({{"ORVANE_FAULT_FAIL", "write:/orvane-desktop"}}));
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "update-extract-failed\n");
  EXPECT_EQ(link_text(install.root / "current"), install.active.string());
  EXPECT_EQ(tree_files(install.active), active_before);
  EXPECT_FALSE(entry_exists(new_release()));
  EXPECT_EQ(read_text(receipt_path()), receipt_before_);
  EXPECT_TRUE(entry_exists(older_));
  expect_no_leftovers();
}

// The bytes unpacked are the bytes verified: a file renamed over the download once it was verified
// (when the stage is made) is never unpacked.
TEST_F(ApplyUpdateCommand, AFileRenamedOverTheVerifiedDownloadNeverGoesLive) {
  offer();
  stdfs::path swapped = temp_ / "swapped.tar.zst";
  write_text(swapped, zstd_compress(make_tar(
                          release_entries("desktop swapped\n", {{"swapped", TarEntry::Kind::File, "x", 0644, {}}}))));
  stdfs::path download = update::download_file_path(offer_.install.root, offer_.record.sha256);
  RunResult result = apply(fault_injection_env({{"ORVANE_FAULT_SWAP_ON_MKDIR", ".stage"},
                                                {"ORVANE_FAULT_SWAP_FROM", swapped.string()},
                                                {"ORVANE_FAULT_SWAP_TO", download.string()}}));
  EXPECT_FALSE(entry_exists(swapped)) << "the file was renamed over the download";
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(link_text(offer_.install.root / "current"), new_release().string());
  EXPECT_EQ(read_text(new_release() / "orvane-desktop"), "desktop 1.1.0\n");
  EXPECT_FALSE(entry_exists(new_release() / "swapped"));
  EXPECT_EQ(read_install_receipt(offer_.install).artifact_sha256, offer_.record.sha256);
  expect_no_leftovers();
}

TEST_F(ApplyUpdateCommand, TheSameReleaseTwiceIsRefused) {
  // The bootstrapper outside `current`, so that the receipt still names this program afterwards.
  InstallOptions options;
  options.bootstrapper_through_current = false;
  offer(release_entries("desktop 1.1.0\n"), options);
  ASSERT_EQ(apply().status, 0);
  // This run has a new request for the same digest, so the only obstacle is the release directory
  // that the first run created.
  RunResult again = apply();
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "update-version-exists\n");
  EXPECT_EQ(link_text(offer_.install.root / "current"), new_release().string());
  EXPECT_TRUE(stdfs::is_empty(offer_.install.root / "staging"));
}

// An old receipt may list the active release twice, written the same or in another form: the copy
// that the rewrite drops is the release the new receipt still retains, and stays.
TEST_F(ApplyUpdateCommand, AReleaseListedTwiceIsNeverPruned) {
  struct Case {
    std::string name;
    std::function<std::pair<std::string, std::string>(const InstallLayout&)> listed;
  };
  const Case cases[] = {
      {"the same text twice",
       [](const InstallLayout& i) {
         return std::pair{i.active.string(), i.active.string()};
       }},
      {"once with a trailing /",
       [](const InstallLayout& i) {
         return std::pair{i.active.string(), i.active.string() + "/"};
       }},
      {"first with a trailing /",
       [](const InstallLayout& i) {
         return std::pair{i.active.string() + "/", i.active.string()};
       }},
      {"once with //",
       [](const InstallLayout& i) {
         return std::pair{i.active.string(), i.releases.string() + "//" + i.active.filename().string()};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code error;
    stdfs::remove_all(temp_ / "home", error);
    offer();
    InstallLayout& install = offer_.install;
    auto [first, second] = c.listed(install);
    install.receipt.retained_versions = {{"1.0.0", first, std::string(64, 'a')},
                                         {"1.0.0", second, std::string(64, 'a')}};
    write_install_receipt(install);
    RunResult result = apply();
    ASSERT_EQ(result.status, 0) << result.err;
    auto receipt = read_install_receipt(install);
    ASSERT_EQ(receipt.retained_versions.size(), 2u);
    for (const auto& retained : receipt.retained_versions) {
      EXPECT_TRUE(stdfs::is_regular_file(stdfs::path(retained.path) / "orvane-cli")) << retained.path;
    }
    EXPECT_EQ(receipt.retained_versions[0].path, second);
    EXPECT_EQ(link_text(install.root / "current.previous"), install.active.string());
    EXPECT_TRUE(stdfs::is_regular_file(install.root / "current.previous" / "orvane-cli"));
  }
}

// The receipt's last retained entry is its active release only when it is the release the receipt
// records as installed. A run that fails once the installation was brought back to its receipt (its
// download meets a full disk) changes neither `current` nor any release when the receipt lists its
// releases in another order, retains a path that cannot be compared, or a directory of the user's
// own sits in `releases`. A digest written in upper case is the same digest: an interrupted switch is
// still undone, and an unretained release swept.
TEST_F(ApplyUpdateCommand, AFailingRunOnAnUnusualReceiptChangesNoRelease) {
  struct Case {
    std::string name;
    std::function<void(InstallLayout&, const stdfs::path& older)> prepare;
    bool heals = false;
  };
  const Case cases[] = {
      {"newest first",
       [](InstallLayout& i, const stdfs::path&) {
         std::reverse(i.receipt.retained_versions.begin(), i.receipt.retained_versions.end());
       }},
      {"only the previous release",
       [](InstallLayout& i, const stdfs::path&) { i.receipt.retained_versions.pop_back(); }},
      {"a retained path through ..",
       [](InstallLayout& i, const stdfs::path& older) {
         i.receipt.retained_versions[0].path = (i.releases / "nosuch" / ".." / older.filename()).string();
       }},
      {"a retained path through .",
       [](InstallLayout& i, const stdfs::path& older) {
         i.receipt.retained_versions[0].path = (i.releases / "." / older.filename()).string();
       }},
      {"a directory of the user's own in releases",
       [](InstallLayout& i, const stdfs::path&) {
         write_text(i.releases / "my-backup" / "notes", "mine");
         write_text(i.releases / ".my-work.stage" / "notes", "mine");
       }},
      {"the digest in upper case",
       [](InstallLayout& i, const stdfs::path&) {
         auto& active = i.receipt.retained_versions.back();
         std::transform(active.sha256.begin(), active.sha256.end(), active.sha256.begin(), ::toupper);
         const stdfs::path stray = i.releases / "1.0.5-555555555555";
         write_text(stray / "orvane-desktop", "desktop 1.0.5\n", 0755);
         stdfs::remove(i.root / "current");
         stdfs::create_symlink(stray, i.root / "current");
       },
       true},
  };
  // The receipt names this program whatever `current` names.
  InstallOptions options;
  options.bootstrapper_through_current = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code error;
    stdfs::remove_all(temp_ / "home", error);
    offer(release_entries("desktop 1.1.0\n"), options);
    InstallLayout& install = offer_.install;
    c.prepare(install, older_);
    write_install_receipt(install);
    const auto releases_before = tree_as_it_is(install.releases);
    const auto current_before = link_text(install.root / "current");
    RunResult result = apply(fault_injection_env({{"ORVANE_FAULT_FAIL", "write:.download"}}));
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "update-download-failed\n");
    if (c.heals) {
      EXPECT_EQ(link_text(install.root / "current"), install.active.string());
      EXPECT_FALSE(entry_exists(install.releases / "1.0.5-555555555555"));
      EXPECT_TRUE(stdfs::exists(older_ / "orvane-desktop"));
    } else {
      EXPECT_EQ(link_text(install.root / "current"), current_before);
      EXPECT_EQ(tree_as_it_is(install.releases), releases_before);
    }
    EXPECT_FALSE(entry_exists(install.root / "current.rollback"));
  }
}

// A `staging` directory moved elsewhere and linked back (to a larger disk, say) is not swept: only
// the run's own download goes through the link, and what else lies there stays.
TEST_F(ApplyUpdateCommand, AStagingThatIsALinkIsNotSwept) {
  InstallOptions options;
  options.bootstrapper_through_current = false;
  offer(release_entries("desktop 1.1.0\n"), options);
  const InstallLayout& install = offer_.install;
  const stdfs::path elsewhere = temp_ / "larger-disk" / "staging";
  stdfs::create_directories(elsewhere);
  std::error_code error;
  stdfs::remove(install.root / "staging", error);
  stdfs::create_directory_symlink(elsewhere, install.root / "staging");
  const std::string other_download = std::string(64, 'b') + ".download";
  write_text(elsewhere / other_download, "someone else's");
  write_text(elsewhere / "notes.download", "mine");
  RunResult result = apply();
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(link_text(install.root / "current"), new_release().string());
  EXPECT_TRUE(stdfs::is_symlink(install.root / "staging"));
  EXPECT_EQ(read_text(elsewhere / other_download), "someone else's");
  EXPECT_EQ(read_text(elsewhere / "notes.download"), "mine");
  EXPECT_FALSE(entry_exists(elsewhere / (offer_.record.sha256 + ".download")));
}

// A directory from elsewhere bind-mounted inside a release that the receipt no longer retains: the
// sweep removes what it can of the release and leaves the mount, whose directory keeps its contents.
TEST_F(ApplyUpdateCommand, AMountInsideAnUnretainedReleaseIsLeft) {
  InstallOptions options;
  options.bootstrapper_through_current = false;
  offer(release_entries("desktop 1.1.0\n"), options);
  const InstallLayout& install = offer_.install;
  const stdfs::path outside = temp_ / "photos";
  write_text(outside / "2026" / "beach.jpg", "jpeg");
  const stdfs::path unretained = install.releases / "0.8.0-888888888888";
  write_text(unretained / "orvane-desktop", "desktop 0.8.0\n", 0755);
  stdfs::create_directories(unretained / "mounted");
  PrivateBindMount mount(outside, unretained / "mounted");
  if (!mount.mounted()) GTEST_SKIP() << mount.why_not();
  RunResult result = apply();
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(link_text(install.root / "current"), new_release().string());
  EXPECT_EQ(read_text(outside / "2026" / "beach.jpg"), "jpeg");
  EXPECT_TRUE(stdfs::is_directory(unretained / "mounted"));
}

// One offer of 1.1.0 over an installed 1.0.0 in a directory of its own, for tables of cases.
struct SeparateOffer {
  explicit SeparateOffer(const std::vector<TarEntry>& entries)
      : offer(make_offer(temp, server, "1.1.0", entries)), receipt_before(read_text(receipt_path())) {}
  explicit SeparateOffer(const std::string& archive)
      : offer(make_offer_of_archive(temp, server, "1.1.0", archive)), receipt_before(read_text(receipt_path())) {}

  // A run on a fresh request; `adjust` changes how the program is started.
  RunResult apply(const std::function<void(RunOptions&)>& adjust = {}) {
    stdfs::path request = write_update_request(offer.install.home, offer.policy_id, offer.record.sha256);
    RunOptions options = home_env(offer.install.home);
    if (adjust) adjust(options);
    return run(desktop_exe(), {"apply-update", "--request", request.string()}, options);
  }
  stdfs::path receipt_path() const { return offer.install.root / "install-receipt.json"; }
  stdfs::path new_release() const { return offer.install.releases / ("1.1.0-" + offer.record.sha256.substr(0, 12)); }

  // A failed run left the installation as it was, and nothing of its own.
  void expect_unchanged(const std::string& where) const {
    const stdfs::path& root = offer.install.root;
    EXPECT_EQ(link_text(root / "current"), offer.install.active.string()) << where;
    EXPECT_EQ(read_text(receipt_path()), receipt_before) << where;
    EXPECT_TRUE(stdfs::is_empty(root / "staging")) << where;
    EXPECT_FALSE(entry_exists(root / "current.next")) << where;
    EXPECT_FALSE(entry_exists(root / "current.rollback")) << where;
    std::vector<stdfs::path> releases;
    for (const auto& item : stdfs::directory_iterator(offer.install.releases)) releases.push_back(item.path());
    EXPECT_EQ(releases, std::vector<stdfs::path>{offer.install.active}) << where;
  }

  TempDir temp;
  TlsServer server;
  UpdateOffer offer;
  std::string receipt_before;
};

// The top-level names in `tree`, sorted.
std::vector<std::string> top_level_names(const stdfs::path& tree) {
  std::vector<std::string> names;
  for (const auto& item : stdfs::directory_iterator(tree)) names.push_back(item.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// `tree` as a tar archive made by the tar tool in `format`, with the entries at the top level.
std::string tool_tar(const stdfs::path& tree, const std::string& format) {
  RunOptions options;
  options.env["LC_ALL"] = "C.UTF-8";
  options.cwd = tree;
  stdfs::path tar = tree.parent_path() / (format + ".tar");
  std::vector<std::string> args{"--format=" + format, "--sort=name", "-cf", tar.string()};
  for (const std::string& name : top_level_names(tree)) args.push_back(name);
  RunResult made = run("/usr/bin/tar", args, options);
  if (made.status != 0) throw std::runtime_error("tar: " + made.err);
  return read_text(tar);
}

// The same compressed by the zstd tool.
std::string tool_archive(const stdfs::path& tree, const std::string& format) {
  tool_tar(tree, format);
  RunOptions options;
  stdfs::path tar = tree.parent_path() / (format + ".tar");
  RunResult compressed = run("/usr/bin/zstd", {"-q", "-f", "--rm", tar.string()}, options);
  if (compressed.status != 0) throw std::runtime_error("zstd: " + compressed.err);
  stdfs::path archive = tar;
  archive += ".zst";
  return read_text(archive);
}

// A healthy release as files in `tree`, with the given files (by path, with their content) beside the tools.
stdfs::path release_tree(const stdfs::path& tree, const std::map<std::string, std::string>& files) {
  std::vector<TarEntry> extra;
  for (const auto& [path, content] : files) extra.push_back({path, TarEntry::Kind::File, content, 0644, {}});
  for (const TarEntry& entry : release_entries("desktop 1.1.0\n", extra)) {
    stdfs::create_directories((tree / entry.path).parent_path());
    write_text(tree / entry.path, entry.content, entry.mode);
  }
  return tree;
}
stdfs::path release_tree(const stdfs::path& tree, const std::string& name) {
  return release_tree(tree, {{name, "{}\n"}});
}

// The files in the directory `locales` of `release`, by path, with their content.
std::map<std::string, std::string> locale_files(const stdfs::path& release) {
  std::map<std::string, std::string> files;
  if (!stdfs::is_directory(release / "locales")) return files;
  for (const auto& item : stdfs::directory_iterator(release / "locales")) {
    files["locales/" + item.path().filename().string()] = read_text(item.path());
  }
  return files;
}

// Archives of every tar format install under the names they hold, UTF-8 names included; a pax name
// record that the reader has to drop still refuses the archive.
TEST(ToolMadeArchives, InstallUnderTheirExactNames) {
  const std::string names[] = {"locales/english.json", "locales/espa\xc3\xb1ol.json"};
  for (const char* format : {"gnu", "oldgnu", "ustar", "v7", "posix"}) {
    for (const std::string& name : names) {
      std::string where = std::string(format) + ", " + name;
      TempDir build;
      stdfs::path tree = release_tree(build / "tree", name);
      SeparateOffer offer(tool_archive(tree, format));
      RunResult result = offer.apply();
      EXPECT_EQ(result.status, 0) << where << ": " << result.err;
      EXPECT_EQ(link_text(offer.offer.install.root / "current"), offer.new_release().string()) << where;
      std::vector<std::string> locales;
      if (stdfs::is_directory(offer.new_release() / "locales")) {
        for (const auto& item : stdfs::directory_iterator(offer.new_release() / "locales"))
          locales.push_back("locales/" + item.path().filename().string());
      }
      EXPECT_EQ(locales, std::vector<std::string>{name}) << where;
      if (!locales.empty()) {
        EXPECT_EQ(read_text(offer.new_release() / name), "{}\n") << where;
      }
    }
  }

  // The UTF-8 name's pax record with a broken length: the reader drops it.
  TempDir build;
  stdfs::path tree = release_tree(build / "tree", names[1]);
  std::string bytes = tool_tar(tree, "posix");
  std::size_t record = bytes.find(" path=" + names[1]);
  ASSERT_NE(record, std::string::npos);
  bytes[record - 1] = 'x';
  SeparateOffer dropped(zstd_compress(bytes));
  RunResult result = dropped.apply();
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "update-extract-failed\n");
  dropped.expect_unchanged("a dropped pax name");
}

// A name is installed under the exact bytes that the archive holds, or the archive is refused: the
// composed and the decomposed spelling of one name are two files, never one. Names in pax records
// are what the reader converts; gnu names are bytes.
TEST(ToolMadeArchives, KeepTheBytesOfComposedAndDecomposedNames) {
  const std::string composed = "locales/caf\xc3\xa9.json";     // e with acute accent, one character
  const std::string decomposed = "locales/cafe\xcc\x81.json";  // e, then the combining acute accent
  struct Case {
    std::string format;
    std::map<std::string, std::string> files;
    bool installs;  // else refused
  };
  const Case cases[] = {
      {"gnu", {{composed, "composed\n"}}, true},
      {"gnu", {{decomposed, "decomposed\n"}}, true},
      {"gnu", {{composed, "composed\n"}, {decomposed, "decomposed\n"}}, true},
      {"posix", {{composed, "composed\n"}}, true},
      {"posix", {{decomposed, "decomposed\n"}}, false},
      {"posix", {{composed, "composed\n"}, {decomposed, "decomposed\n"}}, false},
  };
  for (const Case& c : cases) {
    std::string where = c.format + ",";
    for (const auto& [name, content] : c.files) where += " " + content.substr(0, content.size() - 1);
    TempDir build;
    SeparateOffer offer(tool_archive(release_tree(build / "tree", c.files), c.format));
    RunResult result = offer.apply();
    if (c.installs) {
      EXPECT_EQ(result.status, 0) << where << ": " << result.err;
      EXPECT_EQ(link_text(offer.offer.install.root / "current"), offer.new_release().string()) << where;
      EXPECT_EQ(locale_files(offer.new_release()), c.files) << where;
    } else {
      EXPECT_EQ(result.status, 1) << where;
      EXPECT_EQ(result.err, "update-extract-failed\n") << where;
      offer.expect_unchanged(where);
    }
  }

  // Two pax names that differ only after a zero byte are two names, not one cut short at the zero.
  TempDir build;
  const std::string first = "locales/caf\xc3\xa9-1.json", second = "locales/caf\xc3\xa9-2.json";
  std::string bytes = tool_tar(release_tree(build / "tree", {{first, "1\n"}, {second, "2\n"}}), "posix");
  for (const std::string& name : {first, second}) {
    std::size_t record = bytes.find(" path=" + name);
    ASSERT_NE(record, std::string::npos) << name;
    bytes[record + std::string(" path=locales/caf\xc3\xa9").size()] = '\0';
  }
  SeparateOffer cut(zstd_compress(bytes));
  RunResult result = cut.apply();
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "update-extract-failed\n");
  cut.expect_unchanged("pax names with a zero byte");
}

// Over the file-size limit a write fails as on a full disk: the phase's code, nothing left behind,
// and the next run installs the release.
TEST(FileSizeLimit, AWriteOverTheLimitEndsWithThePhasesCode) {
  constexpr std::size_t kLargeFile = 8 << 20;
  struct Case {
    std::string name;
    std::vector<TarEntry> entries;
    bool below_the_archive;  // else the archive fits and one of its files does not
    std::string code;
  };
  const Case cases[] = {
      {"the download", release_entries("desktop 1.1.0\n"), true, "update-download-failed"},
      // Zeros compress to little: the archive fits under the limit, the unpacked file does not.
      {"the unpacking",
       release_entries("desktop 1.1.0\n",
                       {{"share/zeros", TarEntry::Kind::File, std::string(kLargeFile, '\0'), 0644, {}}}),
       false, "update-extract-failed"},
  };
  for (const Case& c : cases) {
    SeparateOffer offer(c.entries);
    std::size_t archive_size = offer.offer.artifact.bytes.size();
    unsigned long limit = c.below_the_archive ? archive_size / 2 : archive_size + 64 * 1024;
    ASSERT_LT(limit, kLargeFile) << c.name;
    RunResult result = offer.apply([&](RunOptions& options) { options.file_size_limit = limit; });
    EXPECT_EQ(result.status, 1) << c.name;
    EXPECT_EQ(result.err, c.code + "\n") << c.name;
    offer.expect_unchanged(c.name);
    RunResult again = offer.apply();
    EXPECT_EQ(again.status, 0) << c.name << ": " << again.err;
    EXPECT_EQ(link_text(offer.offer.install.root / "current"), offer.new_release().string()) << c.name;
  }
}

// With standard error a pipe that nobody reads, a failing run still ends with status 1.
TEST(ClosedStandardError, AFailingRunEndsWithStatusOne) {
  SeparateOffer offer(release_entries());
  offer.server.set_handler([](const RecordedRequest&, int& status, std::string&) { status = 404; });
  auto closed = [](RunOptions& options) { options.stderr_reader_closed = true; };
  RunResult download = offer.apply(closed);
  EXPECT_EQ(download.status, 1) << "a download that fails";
  offer.expect_unchanged("a download that fails");
  RunOptions options = home_env(offer.offer.install.home);
  closed(options);
  EXPECT_EQ(run(desktop_exe(), {"apply-update"}, options).status, 1) << "a command line that is no mode";
}

// Two runs at once on one installation, ten rounds of each pairing: whichever order the lock gives
// them, the installation ends consistent.
class ConcurrentRuns : public ::testing::Test {
 protected:
  // One downloadable release with the policy that allows it. The entries are kept so that an
  // unpacked tree can be compared with its own archive later.
  struct Offer {
    std::string version;
    std::string policy_id;
    std::vector<TarEntry> entries;
    Artifact artifact;
    contracts::DesktopArtifactV1 record;
  };

  ConcurrentRuns() : home_(temp_ / "home") {
    options_.bootstrapper_through_current = false;  // the receipt names this program whatever `current` is
    std::map<std::string, std::string> bodies;
    const std::pair<std::string, std::string> offered[] = {{"1.1.0", "a"}, {"1.1.0", "b"}, {"1.2.0", "c"}};
    for (const auto& [version, tag] : offered) {
      Offer offer;
      offer.version = version;
      offer.policy_id = "policy-stable-000" + std::to_string(offers_.size() + 1);
      // Many files, some under names that every archive uses, so that two unpackings overlap.
      std::vector<TarEntry> extra;
      for (int i = 0; i < 150; ++i) {
        extra.push_back(
            {"shared/" + std::to_string(i), TarEntry::Kind::File, tag + std::string(8000, tag[0]), 0644, {}});
        extra.push_back({tag + "/" + std::to_string(i), TarEntry::Kind::File, tag, 0644, {}});
      }
      offer.entries = release_entries("desktop " + version + " " + tag + "\n", extra);
      offer.artifact = write_artifact(temp_ / "artifacts" / (tag + ".tar.zst"), zstd_compress(make_tar(offer.entries)));
      std::string path = "/releases/" + tag + ".tar.zst";
      bodies[path] = offer.artifact.bytes;
      offer.record = artifact_record(offer.artifact, server_.origin() + path);
      offers_.push_back(std::move(offer));
    }
    server_.serve(std::move(bodies));
  }

  // A fresh installation of 1.0.0 with the policies of every offer.
  InstallLayout reset() {
    std::error_code error;
    // With the error code the removal does not throw; in the first round there is no home
    // directory yet.
    stdfs::remove_all(home_, error);
    InstallLayout install = make_install(home_, options_);
    for (const Offer& offer : offers_) {
      // Each policy file is named after its id, so all three lie side by side and either run of a
      // pair finds its own.
      write_policy(home_, offer.policy_id, manifest_json(manifest_record(offer.version, offer.record)),
                   "2099-01-01T00:00:00Z", offer.policy_id + ".json");
    }
    return install;
  }

  stdfs::path update_request(const Offer& offer) {
    // The fresh part of the name keeps the two requests of one round from overwriting each other.
    return write_update_request(home_, offer.policy_id, offer.record.sha256, "apply-" + fresh_nonce() + ".json");
  }
  stdfs::path uninstall_request() {
    return write_request(home_, "uninstall-" + fresh_nonce() + ".json", request_json(home_, fresh_nonce()));
  }

  // The receipt and `current` name the same release, and it holds exactly its archive's files.
  void expect_consistent(const InstallLayout& install, const std::string& round) {
    auto receipt = read_install_receipt(install);
    // This leaves only the helper and not the test, so the callers check HasFailure() themselves.
    // Without it, back() on an empty list would be undefined.
    ASSERT_FALSE(receipt.retained_versions.empty()) << round;
    // The last retained release is the active one, so its digest and version must equal the
    // receipt's own fields.
    const auto& active = receipt.retained_versions.back();
    EXPECT_EQ(active.sha256, receipt.artifact_sha256) << round;
    EXPECT_EQ(active.version, receipt.desktop_version) << round;
    // Both sides are resolved, so the comparison holds however the link or the recorded path is
    // written.
    EXPECT_EQ(stdfs::canonical(install.root / "current"), stdfs::canonical(active.path)) << round;
    const Offer* installed = nullptr;
    for (const Offer& offer : offers_) {
      if (offer.record.sha256 == active.sha256) installed = &offer;
    }
    // A digest that matches no offer is acceptable only for the original 1.0.0, which has no
    // archive to compare with.
    if (installed == nullptr) {
      EXPECT_EQ(active.path, install.active.string()) << round << ": the receipt names an unknown release";
      return;
    }
    // Comparing whole maps finds missing files as well as foreign ones that a second unpacking
    // left in the directory.
    EXPECT_EQ(tree_files(active.path), archive_files(installed->entries)) << round;
    // Stage directories have names that start with a dot, unlike finished releases.
    for (const auto& item : stdfs::directory_iterator(install.releases)) {
      EXPECT_NE(item.path().filename().string().front(), '.') << round << ": a stage is left: " << item.path();
    }
    EXPECT_TRUE(stdfs::is_empty(install.root / "staging")) << round;
  }

  TempDir temp_;
  TlsServer server_;
  stdfs::path home_;
  InstallOptions options_;
  std::vector<Offer> offers_;
};

TEST_F(ConcurrentRuns, TwoUpdatesEndConsistent) {
  struct Case {
    std::string name;
    std::size_t first;
    std::size_t second;
  };
  const Case cases[] = {{"one version from two artifacts", 0, 1}, {"two versions", 0, 2}};
  for (const Case& c : cases) {
    for (int round = 1; round <= 10; ++round) {
      std::string where = c.name + ", round " + std::to_string(round);
      InstallLayout install = reset();
      // Both requests are written before either thread starts, so the two runs begin as close
      // together as possible.
      stdfs::path first = update_request(offers_[c.first]);
      stdfs::path second = update_request(offers_[c.second]);
      // The async policy forces a thread for each run. With the default policy a run could be put
      // off until get(), and the two would never overlap.
      auto one = std::async(std::launch::async, [&] { return run_apply_update(home_, first); });
      auto two = std::async(std::launch::async, [&] { return run_apply_update(home_, second); });
      RunResult results[] = {one.get(), two.get()};
      int succeeded = 0;
      for (const RunResult& result : results) {
        // The later of two versions first leaves nothing for the earlier one.
        if (result.status != 0) {
          // If 1.2.0 goes first, 1.1.0 would be a downgrade and must be refused with this code. If
          // 1.1.0 goes first, both runs can succeed.
          EXPECT_EQ(result.err, "update-downgrade-blocked\n") << where;
        }
        succeeded += result.status == 0;
      }
      // Losing the race may cost one update but never both.
      EXPECT_GE(succeeded, 1) << where;
      expect_consistent(install, where);
      if (succeeded == 2) {
        // Neither update is lost: the receipt retains both releases.
        auto retained = read_install_receipt(install).retained_versions;
        // Two successes push 1.0.0 out of the list: 1.0.0, then 1.1.0, then 1.2.0 leaves the last
        // two. The digests are compared as a set because the lock decides the order of equal
        // versions.
        ASSERT_EQ(retained.size(), 2u) << where;
        std::set<std::string> digests = {retained[0].sha256, retained[1].sha256};
        EXPECT_EQ(digests, (std::set<std::string>{offers_[c.first].record.sha256, offers_[c.second].record.sha256}))
            << where;
      }
      // The first bad round ends the test, before reset() deletes the state it left and later
      // rounds add more messages.
      if (HasFailure()) return;
    }
  }
}

// If the update goes first, its release is removed with everything else; if the uninstall goes
// first, the update finds no receipt. In both orders the uninstall succeeds and the install root
// is gone.
TEST_F(ConcurrentRuns, AnUpdateRacingAnUninstallLeavesNothing) {
  for (int round = 1; round <= 10; ++round) {
    std::string where = "round " + std::to_string(round);
    InstallLayout install = reset();
    stdfs::path update = update_request(offers_[2]);
    stdfs::path removal = uninstall_request();
    auto updated = std::async(std::launch::async, [&] { return run_apply_update(home_, update); });
    auto removed = std::async(std::launch::async, [&] { return run_uninstall(home_, removal.string()); });
    RunResult update_result = updated.get();
    RunResult uninstall_result = removed.get();
    // An update that comes second finds no installation.
    if (update_result.status != 0) {
      EXPECT_EQ(update_result.err, "receipt-read-failed\n") << where;
    }
    EXPECT_EQ(uninstall_result.status, 0) << where << ": " << uninstall_result.err;
    if (uninstall_result.status != 0) {
      // The test has already failed at this point. The retry, with a new request, only tells
      // whether the interrupted removal can still be completed.
      RunResult again = run_uninstall(home_, uninstall_request().string());
      EXPECT_EQ(again.status, 0) << where << ": the uninstall cannot be retried: " << again.err;
    }
    // This also shows that a late update did not create the directory again.
    EXPECT_FALSE(entry_exists(install.root)) << where;
    if (HasFailure()) return;
  }
}

// The install root replaced by a copy while a run holds it (a restored backup, a reinstall): a later
// run locks the copy at once and updates it. The earlier run, paused in a health check meanwhile,
// must not act on the copy: it stops, removes what it made in the directory it locked, and the later
// run's update stands.
TEST_F(ConcurrentRuns, ARootReplacedDuringARunKeepsTheLaterRunsUpdate) {
  const std::pair<std::string, std::string> cases[] = {
      {"paused before the switch", ".stage/"},
      {"paused after the switch", "/current/"},
  };
  for (const auto& [name, paused_in] : cases) {
    SCOPED_TRACE(name);
    InstallLayout install = reset();
    const stdfs::path backup = install.root.parent_path() / "orvane-backup";  // gone with the home
    std::error_code error;
    const stdfs::path pause = temp_ / "pause";
    write_text(pause, "");
    stdfs::remove(temp_ / "pause.reached", error);
    const Offer& earlier_offer = offers_[0];
    const Offer& later_offer = offers_[2];
    stdfs::path earlier_request = update_request(earlier_offer);
    auto earlier = std::async(std::launch::async, [&] {
      return run_apply_update(
          home_, earlier_request,
          {{"STANDIN_CLI_PAUSE_WHILE", pause.string()}, {"STANDIN_CLI_VERSION_EXIT_IF_PATH_HAS", paused_in}});
    });
    for (int i = 0; i < 3000 && !stdfs::exists(temp_ / "pause.reached"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(stdfs::exists(temp_ / "pause.reached"));
    stdfs::rename(install.root, backup);
    stdfs::copy(backup, install.root, stdfs::copy_options::recursive | stdfs::copy_options::copy_symlinks);
    RunResult later = run_apply_update(home_, update_request(later_offer));
    EXPECT_EQ(later.status, 0) << later.err;
    stdfs::remove(pause);
    RunResult result = earlier.get();
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "receipt-read-failed\n");

    expect_consistent(install, name);
    auto receipt = read_install_receipt(install);
    EXPECT_EQ(receipt.artifact_sha256, later_offer.record.sha256);
    ASSERT_EQ(receipt.retained_versions.size(), 2u);
    EXPECT_EQ(receipt.retained_versions[0].path, install.active.string());
    EXPECT_EQ(link_text(install.root / "current.previous"), install.active.string());
    const std::string earlier_release = "1.1.0-" + earlier_offer.record.sha256.substr(0, 12);
    EXPECT_FALSE(entry_exists(install.releases / earlier_release));
    // Nothing of the earlier run is left in the directory it locked, and its `current` is as it was.
    EXPECT_EQ(link_text(backup / "current"), install.active.string());
    std::set<std::string> left;
    for (const auto& item : stdfs::directory_iterator(backup / "releases")) left.insert(item.path().filename());
    EXPECT_EQ(left, std::set<std::string>{install.active.filename().string()});
    EXPECT_TRUE(stdfs::is_empty(backup / "staging"));
    if (HasFailure()) return;
  }
}

// The install root replaced by a copy (cp -a, then mv, as a restored backup is put back) after a run
// read its receipt and before it brought the installation back to that receipt; a later run locks the
// copy and updates it to 1.2.0 meanwhile. The earlier run changes nothing of the copy: the copy's
// receipt, `current` and the 1.2.0 release agree and stay whole, and the earlier run fetches nothing.
TEST_F(ConcurrentRuns, ARootReplacedBeforeTheRecoveryKeepsTheLaterRunsUpdate) {
  InstallLayout install = reset();
  const stdfs::path backup = install.root.parent_path() / "orvane-backup";
  const stdfs::path copy = install.root.parent_path() / "orvane-copy";
  const stdfs::path pause = temp_ / "pause";
  write_text(pause, "");
  const Offer& earlier_offer = offers_[0];
  const Offer& later_offer = offers_[2];
  stdfs::path earlier_request = update_request(earlier_offer);
  // Held when it opens its manifest: after the receipt was read, before the recovery.
  auto earlier = std::async(std::launch::async, [&] {
    return run_apply_update(home_, earlier_request,
                            fault_injection_env({{"ORVANE_FAULT_PAUSE_AT", "/" + earlier_offer.policy_id + ".json"},
                                                 {"ORVANE_FAULT_PAUSE_WHILE", pause.string()}}));
  });
  ASSERT_TRUE(wait_until([&] { return stdfs::exists(temp_ / "pause.reached"); }, std::chrono::seconds(30),
                         std::chrono::milliseconds(10)));
  RunResult copied = run("/bin/cp", {"-a", install.root.string(), copy.string()});
  ASSERT_EQ(copied.status, 0) << copied.err;
  stdfs::rename(install.root, backup);
  stdfs::rename(copy, install.root);
  RunResult later = run_apply_update(home_, update_request(later_offer));
  EXPECT_EQ(later.status, 0) << later.err;
  const std::size_t fetched_by_later = server_.requests().size();
  stdfs::remove(pause);
  RunResult result = earlier.get();
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "receipt-read-failed\n");

  expect_consistent(install, "the copy");
  auto receipt = read_install_receipt(install);
  EXPECT_EQ(receipt.artifact_sha256, later_offer.record.sha256);
  ASSERT_EQ(receipt.retained_versions.size(), 2u);
  EXPECT_EQ(receipt.retained_versions[0].path, install.active.string());
  EXPECT_EQ(link_text(install.root / "current.previous"), install.active.string());
  EXPECT_TRUE(stdfs::is_regular_file(install.active / "orvane-desktop"));
  EXPECT_EQ(server_.requests().size(), fetched_by_later) << "the earlier run fetched its release";
  // The directory the earlier run locked is as it was.
  EXPECT_EQ(link_text(backup / "current"), install.active.string());
  std::set<std::string> left;
  for (const auto& item : stdfs::directory_iterator(backup / "releases")) left.insert(item.path().filename());
  EXPECT_EQ(left, std::set<std::string>{install.active.filename().string()});
  EXPECT_FALSE(entry_exists(backup / "staging")) << "the earlier run made its staging directory";
}

// The receipt's install root must be the directory that holds it. A copy of the installation
// elsewhere, named as the install root, would otherwise take the update and a receipt of its own.
TEST_F(ApplyUpdateCommand, AnInstallRootOtherThanTheReceiptsDirectoryIsRefused) {
  offer();
  const InstallLayout& install = offer_.install;
  const stdfs::path elsewhere = install.home / "elsewhere";
  // Links are copied as links, so the copied `current` still points into the original installation
  // and is replaced below by one into the copy. The copy is then a complete installation apart
  // from its receipt.
  stdfs::copy(install.root, elsewhere, stdfs::copy_options::recursive | stdfs::copy_options::copy_symlinks);
  // With no receipt in the copy at the start, one found there after a run could only have been
  // written by that run.
  stdfs::remove(elsewhere / "install-receipt.json");
  stdfs::remove(elsewhere / "current");
  stdfs::create_symlink(elsewhere / "releases" / install.active.filename(), elsewhere / "current");
  // The first two roots are other directories. The last one is refused for its form, because a
  // relative root is not accepted.
  const std::pair<std::string, std::string> cases[] = {
      {"a copy of the installation", elsewhere.string()},
      {"the home directory", install.home.string()},
      {"the receipt's directory written relative", ".local/share/orvane"},
  };
  for (const auto& [name, root] : cases) {
    SCOPED_TRACE(name);
    offer_.install.receipt.install_root = root;
    write_install_receipt(offer_.install);
    // The receipt is rewritten with another root for each case, so the text to compare with is
    // read again each time.
    const std::string before = read_text(receipt_path());
    RunResult result = apply();
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "receipt-invalid\n");
    EXPECT_EQ(read_text(receipt_path()), before);
    EXPECT_EQ(link_text(install.root / "current"), install.active.string());
    EXPECT_FALSE(entry_exists(elsewhere / "install-receipt.json"));
    // The new release must not appear in the copy either, even though the first case names that
    // directory as the root.
    EXPECT_FALSE(entry_exists(elsewhere / "releases" / new_release().filename()));
    EXPECT_TRUE(entry_exists(older_));
    EXPECT_FALSE(entry_exists(request_));
  }
  EXPECT_TRUE(server_.requests().empty()) << "nothing is fetched";
}

TEST_F(ApplyUpdateCommand, HostilePolicyAndManifestFilesEndWithTheirCodeAtOnce) {
  offer();
  const stdfs::path policy = policy::policy_file_path(offer_.install.home, offer_.policy_id);
  const stdfs::path manifest = policy::manifests_directory(offer_.install.home) / "stable.json";
  // The original texts are kept because each case damages one of the two files and the loop has to
  // restore them before the next.
  const std::string policy_text = read_text(policy);
  const std::string manifest_text = read_text(manifest);
  // One MiB, 1,048,576 bytes. The last case pads the policy with spaces to exactly one byte more.
  const std::size_t bound = 1024 * 1024;
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::map<std::string, std::string> faults;
    const char* err;
  };
  // The pipe lives outside the table so that it outlasts the function that creates it and is still
  // there while the command runs.
  std::unique_ptr<PipeInPlace> pipe;
  const Case cases[] = {
      {"policy nested 300,000 deep",
       [&] {
         // substr(1) drops the policy's own opening brace, so the new member joins the original
         // ones in a single well-formed object. Only the depth of nesting is out of the ordinary.
         write_text(policy,
                    "{\"deep\":" + std::string(300000, '[') + std::string(300000, ']') + "," + policy_text.substr(1));
       },
       {},
       "policy-invalid\n"},
      // Swapped for a FIFO right after the status was taken (the preload reports a regular file).
      {"policy as a pipe",
       [&] { pipe = std::make_unique<PipeInPlace>(policy); },
       {{"ORVANE_FAULT_LSTAT", "100600:" + policy.filename().string()}},
       "policy-read-failed\n"},
      {"manifest as a pipe",
       [&] { pipe = std::make_unique<PipeInPlace>(manifest); },
       {{"ORVANE_FAULT_LSTAT", "100600:/stable.json"}},
       "artifact-read-failed\n"},
      // White space after the value is valid: only the size bound refuses it.
      {"policy over the bound",
       [&] { write_text(policy, policy_text + std::string(bound + 1 - policy_text.size(), ' ')); },
       {},
       "policy-read-failed\n"},
  };
  for (const auto& c : cases) {
    c.prepare();
    // A case without faults runs with no extra environment, so its refusal comes from the file
    // alone.
    RunResult result =
        apply(c.faults.empty() ? std::map<std::string, std::optional<std::string>>{} : fault_injection_env(c.faults));
    EXPECT_EQ(result.status, 1) << c.name;
    EXPECT_EQ(result.err, c.err) << c.name;
    EXPECT_EQ(link_text(offer_.install.root / "current"), offer_.install.active.string()) << c.name;
    // The refusal comes before any download, so a bad policy or manifest never leads to a request.
    EXPECT_TRUE(server_.requests().empty()) << c.name;
    // The pipe is given up before the texts are written back, since opening a FIFO for writing
    // waits for a reader.
    pipe.reset();
    write_text(policy, policy_text, 0600);
    write_text(manifest, manifest_text);
  }
  // One comparison after the loop covers all the cases, because no run in between may rewrite the
  // receipt.
  EXPECT_EQ(read_text(receipt_path()), receipt_before_);
}

}  // namespace
}  // namespace orvane::testing
