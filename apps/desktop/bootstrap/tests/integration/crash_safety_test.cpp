// Crash safety of apply-update: the process is killed (SIGKILL, by the fault-injection library) at
// every file-system step in turn, N = 1, 2, ... until a run completes. After every kill `current`
// names a complete, healthy release, the receipt parses and names a release that exists, and a
// fresh request then installs the release.
#include <gtest/gtest.h>

#include <iostream>
#include <set>

#include "core/policy.hpp"
#include "support/request_fixtures.hpp"
#include "support/update_fixtures.hpp"
#include "update/activate.hpp"
#include "update/apply_update.hpp"
#include "update/health_check.hpp"

namespace orvane::testing {
namespace {

// A process ended by signal 9 (SIGKILL) is reported in the shell's form, 128 plus the signal
// number, so a killed run has status 137 and can be told from a run that failed by itself.
constexpr int kKilled = 128 + 9;

// Sets up one offered release, 1.1.0, and can rebuild the same starting installation as often as a
// test needs. A loop calls reset(), then apply(n), then expect_consistent() with the layout that
// reset() returned. That layout is a snapshot from before the update, so its `active` still means
// 1.0.0 after `current` has moved.
class CrashSafety : public ::testing::Test {
 protected:
  CrashSafety() : home_(temp_ / "home") {
    options_.bootstrapper_through_current = false;  // the receipt names this program whatever `current` is
    stdfs::path pristine = temp_ / "pristine";
    UpdateOffer offer = make_offer(temp_, server_, "1.1.0", release_entries("desktop 1.1.0\n"), options_);
    record_ = offer.record;
    policy_id_ = offer.policy_id;
    // The policy and manifest lie under home_, which reset() deletes. Their texts are kept here so
    // that each round can write them back without building the offer again.
    policy_text_ = read_text(policy::policy_file_path(home_, policy_id_));
    manifest_text_ = read_text(policy::manifests_directory(home_) / "stable.json");
  }

  // The installation before the update: 1.0.0 active, 0.9.0 retained before it.
  InstallLayout reset() {
    // Starting from an empty home keeps the rounds independent: nothing left by kill point n can
    // change what happens at n + 1.
    std::error_code error;
    stdfs::remove_all(home_, error);
    InstallLayout install = make_install(home_, options_);
    stdfs::path older = install.releases / "0.9.0-999999999999";
    stdfs::create_directories(older);
    write_text(older / "orvane-desktop", "desktop 0.9.0\n", 0755);
    // The older release goes in at the front because the last entry of `retained_versions` is the
    // active one. The receipt is written again afterwards so that the file matches the changed
    // layout.
    install.receipt.retained_versions.insert(install.receipt.retained_versions.begin(),
                                             {"0.9.0", older.string(), std::string(64, '9')});
    write_install_receipt(install);
    write_text(policy::policy_file_path(home_, policy_id_), policy_text_, 0600);
    write_text(policy::manifests_directory(home_) / "stable.json", manifest_text_);
    return install;
  }

  // Runs the update once. With a number, the process is killed at that file-system step. With
  // nullopt the environment stays empty and the run goes on to its own end. Each call writes its
  // request under a fresh nonce, so a second run does not reuse the file name of a killed one.
  RunResult apply(std::optional<long> kill_at) {
    stdfs::path request = write_update_request(home_, policy_id_, record_.sha256, "apply-" + fresh_nonce() + ".json");
    std::map<std::string, std::optional<std::string>> env;
    if (kill_at) env = fault_injection_env({{"ORVANE_FAULT_KILL_AT", std::to_string(*kill_at)}});
    return run_apply_update(home_, request, env);
  }

  // A release directory is named by the version and the first 12 characters of the artifact's
  // digest, the same form as "0.9.0-999999999999" in reset(), whose digest is 64 nines.
  std::string new_release_name() const { return "1.1.0-" + record_.sha256.substr(0, 12); }

  // What must hold whenever the process is gone, however it ended.
  void expect_consistent(const InstallLayout& install, long n) {
    // The receipt and `current` are checked separately and may name different releases here,
    // because a kill can fall after the link is switched and before the receipt is rewritten. An
    // ASSERT leaves only this function, so a caller that must stop has to ask HasFatalFailure() or
    // HasFailure().
    stdfs::path current = install.root / "current";
    std::error_code error;
    stdfs::path active = stdfs::canonical(current, error);
    ASSERT_FALSE(error) << "kill point " << n << ": current does not resolve";
    std::string name = active.filename().string();
    // Either release is acceptable, depending on how far the run came. Any other name fails.
    ASSERT_TRUE(name == install.active.filename().string() || name == new_release_name())
        << "kill point " << n << ": current names " << active;
    EXPECT_EQ(read_text(active / "orvane-desktop"),
              name == new_release_name() ? "desktop 1.1.0\n" : read_text(install.active / "orvane-desktop"))
        << "kill point " << n;
    EXPECT_TRUE(update::health_check_at(current)) << "kill point " << n;

    auto receipt = contracts::NativeInstallReceiptV1::deserialize(read_text(install.root / "install-receipt.json"));
    ASSERT_TRUE(receipt.ok()) << "kill point " << n << ": the receipt does not parse";
    ASSERT_FALSE(receipt.value().retained_versions.empty());
    const auto& named = receipt.value().retained_versions.back();
    EXPECT_TRUE(stdfs::is_regular_file(stdfs::path(named.path) / "orvane-desktop"))
        << "kill point " << n << ": the receipt names " << named.path;
    EXPECT_EQ(named.sha256, receipt.value().artifact_sha256) << "kill point " << n;
  }

  TempDir temp_;
  TlsServer server_;
  stdfs::path home_;
  InstallOptions options_;
  contracts::DesktopArtifactV1 record_;
  std::string policy_id_;
  std::string policy_text_;
  std::string manifest_text_;
};

TEST_F(CrashSafety, KilledAtEveryFileSystemStep) {
  long kill_points = 0;
  int downloads_left = 0;
  int already_installed = 0;
  // The loop has no fixed end, since the number of steps is found by running. If the run has k
  // steps, n = 1 to k are killed and n = k + 1 finishes with status 0.
  for (long n = 1;; ++n) {
    // Bounds the loop in case runs go on being killed however large n becomes.
    ASSERT_LT(n, 2000) << "the run never completes";
    InstallLayout install = reset();
    RunResult killed = apply(n);
    if (killed.status == 0) break;  // no step left to kill at
    ASSERT_EQ(killed.status, kKilled) << "kill point " << n << ": " << killed.err;
    ++kill_points;
    expect_consistent(install, n);
    if (HasFatalFailure()) return;

    // Must be read before the fresh run, which rewrites the receipt when it installs 1.1.0. The
    // receipt, not `current`, decides whether that run installs or is refused.
    bool committed = read_install_receipt(install).artifact_sha256 == record_.sha256;
    // A download file left by the killed run is removed by the next run before it downloads.
    downloads_left += stdfs::exists(update::download_file_path(install.root, record_.sha256));
    RunResult fresh = apply(std::nullopt);
    if (committed) {
      // The receipt was rewritten before the kill: the release is installed.
      EXPECT_EQ(fresh.err, "update-version-exists\n") << "kill point " << n;
      ++already_installed;
    } else {
      EXPECT_EQ(fresh.status, 0) << "kill point " << n << ": " << fresh.err;
    }
    expect_consistent(install, n);
    // Stricter than expect_consistent(), which would also accept the old release: after the second
    // run only 1.1.0 will do.
    EXPECT_EQ(stdfs::canonical(install.root / "current").filename().string(), new_release_name()) << "kill point " << n;
    EXPECT_EQ(read_install_receipt(install).artifact_sha256, record_.sha256) << "kill point " << n;
    EXPECT_FALSE(stdfs::exists(install.root / "current.next")) << "kill point " << n;
    // Stops at the first kill point that fails, also when only an EXPECT failed, so one fault is
    // not repeated for every later n.
    if (HasFailure()) return;
  }
  std::cout << "kill points tried: " << kill_points << " (a download was left at " << downloads_left
            << ", the receipt was already rewritten at " << already_installed << ")\n";
  // Without this the test could pass having checked nothing: if no kill took effect, the run for n
  // = 1 would end with status 0 and leave the loop at once.
  EXPECT_GT(kill_points, 20);
}

// After a kill at any step of the 1.1.0 run, a run of a lower version (1.0.5: above the installed
// 1.0.0, below 1.1.0) and then one of a higher version (1.2.0) each end with an installation in one
// state: the receipt, `current` and `current.previous` agree, and nothing of the killed run is left.
class CrashThenOtherVersions : public CrashSafety {
 protected:
  struct Other {
    std::string version;
    contracts::DesktopArtifactV1 record;
    std::string policy_id;
    std::string policy_text;
    std::string manifest_text;
  };

  // The base constructor has already made the 1.1.0 offer. Its archive is read back from disk so
  // that the one map handed to the server holds all three versions.
  CrashThenOtherVersions() {
    std::map<std::string, std::string> bodies;
    bodies["/releases/orvane-1.1.0.tar.zst"] = read_text(temp_ / "artifacts" / "orvane-1.1.0.tar.zst");
    // The order matters: the test takes others_[0] as the lower version and others_[1] as the
    // higher.
    for (const std::string version : {"1.0.5", "1.2.0"}) {
      Other other;
      other.version = version;
      std::string path = "/releases/orvane-" + version + ".tar.zst";
      Artifact artifact = write_artifact(temp_ / "artifacts" / ("orvane-" + version + ".tar.zst"),
                                         zstd_compress(make_tar(release_entries("desktop " + version + "\n"))));
      bodies[path] = artifact.bytes;
      other.record = artifact_record(artifact, server_.origin() + path);
      other.policy_id = "policy-other-" + version;
      // Each version has its own policy id and manifest file, such as "other-1.0.5.json", so none
      // overwrites another or "stable.json".
      PolicyFiles files = write_policy(home_, other.policy_id, manifest_json(manifest_record(version, other.record)),
                                       "2099-01-01T00:00:00Z", "other-" + version + ".json");
      other.policy_text = read_text(files.policy);
      other.manifest_text = read_text(files.manifest);
      others_.push_back(std::move(other));
    }
    server_.serve(std::move(bodies));
  }

  // reset() must come first, because it deletes the home that these files are written into.
  InstallLayout reset_all() {
    InstallLayout install = reset();
    for (const Other& other : others_) {
      write_text(policy::policy_file_path(home_, other.policy_id), other.policy_text, 0600);
      write_text(policy::manifests_directory(home_) / ("other-" + other.version + ".json"), other.manifest_text);
    }
    return install;
  }

  RunResult apply_other(const Other& other) {
    return run_apply_update(
        home_, write_update_request(home_, other.policy_id, other.record.sha256, "apply-" + fresh_nonce() + ".json"));
  }

  stdfs::path release_of(const InstallLayout& install, const std::string& version, const std::string& sha256) {
    return install.releases / (version + "-" + sha256.substr(0, 12));
  }

  // One state on disk: `current` names the receipt's active release, `current.previous` (when there)
  // a release the receipt retains, every directory in `releases` is retained, and no download, stage
  // or side link is left.
  void expect_one_state(const InstallLayout& install, const std::string& where) {
    auto receipt = read_install_receipt(install);
    ASSERT_FALSE(receipt.retained_versions.empty()) << where;
    const auto& active = receipt.retained_versions.back();
    EXPECT_EQ(active.sha256, receipt.artifact_sha256) << where;
    EXPECT_EQ(active.version, receipt.desktop_version) << where;
    std::set<stdfs::path> retained;
    // Paths are resolved before they are compared, so a symbolic link in the path to the temporary
    // directory does not make equal releases look different.
    for (const auto& version : receipt.retained_versions) retained.insert(stdfs::weakly_canonical(version.path));
    std::error_code error;
    // If `current` does not resolve, canonical() returns an empty path and the comparison fails,
    // so `error` needs no check of its own.
    EXPECT_EQ(stdfs::canonical(install.root / "current", error), stdfs::weakly_canonical(active.path)) << where;
    if (entry_exists(install.root / "current.previous")) {
      EXPECT_EQ(retained.count(stdfs::canonical(install.root / "current.previous", error)), 1u)
          << where << ": current.previous names " << link_text(install.root / "current.previous").value_or("?");
    }
    for (const auto& item : stdfs::directory_iterator(install.releases)) {
      EXPECT_EQ(retained.count(item.path()), 1u) << where << ": not retained: " << item.path();
    }
    stdfs::path staging = install.root / "staging";
    EXPECT_TRUE(!stdfs::exists(staging) || stdfs::is_empty(staging)) << where;
    EXPECT_FALSE(entry_exists(install.root / "current.next")) << where;
    EXPECT_FALSE(entry_exists(install.root / "current.rollback")) << where;
  }

  std::vector<Other> others_;
};

TEST_F(CrashThenOtherVersions, EveryKillPointEndsInOneState) {
  int interrupted_switches = 0;
  int leftovers = 0;
  for (long n = 1;; ++n) {
    ASSERT_LT(n, 2000) << "the run never completes";
    InstallLayout install = reset_all();
    RunResult killed = apply(n);
    if (killed.status == 0) break;
    ASSERT_EQ(killed.status, kKilled) << "kill point " << n << ": " << killed.err;
    const std::string killed_release = install.releases / new_release_name();
    bool committed = read_install_receipt(install).artifact_sha256 == record_.sha256;
    // Counts the kills between the two commits: `current` already names 1.1.0 while the receipt
    // still names 1.0.0.
    interrupted_switches += !committed && link_text(install.root / "current") == killed_release;
    // Adds at most one for each kill point, even when several things were left. A release
    // directory counts only while the receipt does not name it.
    leftovers += stdfs::exists(update::download_file_path(install.root, record_.sha256)) ||
                 stdfs::exists(update::stage_directory_path(install.releases, "1.1.0", record_.sha256)) ||
                 (!committed && stdfs::exists(killed_release));

    // The lower version is refused only when the receipt already names 1.1.0.
    const Other& lower = others_[0];
    RunResult result = apply_other(lower);
    std::string where = "kill point " + std::to_string(n) + ", then " + lower.version;
    // With 1.1.0 in the receipt, 1.0.5 is a downgrade. Otherwise the receipt still says 1.0.0 and
    // 1.0.5 installs, even if `current` already names 1.1.0.
    if (committed) {
      EXPECT_EQ(result.err, "update-downgrade-blocked\n") << where;
    } else {
      EXPECT_EQ(result.status, 0) << where << ": " << result.err;
      EXPECT_EQ(link_text(install.root / "current"), release_of(install, lower.version, lower.record.sha256).string())
          << where;
    }
    // Checked after a refusal too, so a refused run must also leave one state behind.
    expect_one_state(install, where);

    // There is no reset in between: 1.2.0 runs on whatever the lower version's run left, and is
    // above the installed version in both cases.
    const Other& higher = others_[1];
    result = apply_other(higher);
    where = "kill point " + std::to_string(n) + ", then " + higher.version;
    EXPECT_EQ(result.status, 0) << where << ": " << result.err;
    EXPECT_EQ(link_text(install.root / "current"), release_of(install, higher.version, higher.record.sha256).string())
        << where;
    expect_one_state(install, where);
    if (HasFailure()) return;
  }
  std::cout << "interrupted switches: " << interrupted_switches << ", kills that left something: " << leftovers << "\n";
  // These two show that the kills really reached the states this test is about, a switched link
  // with an old receipt and files left behind.
  EXPECT_GT(interrupted_switches, 0);
  EXPECT_GT(leftovers, 0);
}

}  // namespace
}  // namespace orvane::testing
