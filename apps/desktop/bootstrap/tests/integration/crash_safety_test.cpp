// Crash safety of apply-update: the process is killed (SIGKILL, by the fault-injection library) at
// every file-system step in turn, N = 1, 2, ... until a run completes. After every kill `current`
// names a complete, healthy release, the receipt parses and names a release that exists, and a
// fresh request then installs the release.
#include <gtest/gtest.h>

#include <iostream>

#include "core/policy.hpp"
#include "support/request_fixtures.hpp"
#include "support/update_fixtures.hpp"
#include "update/apply_update.hpp"
#include "update/health_check.hpp"

namespace orvane::testing {
namespace {

constexpr int kKilled = 128 + 9;

class CrashSafety : public ::testing::Test {
 protected:
  CrashSafety() : home_(temp_ / "home") {
    options_.bootstrapper_through_current = false;  // the receipt names this program whatever `current` is
    stdfs::path pristine = temp_ / "pristine";
    UpdateOffer offer = make_offer(temp_, server_, "1.1.0", release_entries("desktop 1.1.0\n"), options_);
    record_ = offer.record;
    policy_id_ = offer.policy_id;
    policy_text_ = read_text(policy::policy_file_path(home_, policy_id_));
    manifest_text_ = read_text(policy::manifests_directory(home_) / "stable.json");
  }

  // The installation before the update: 1.0.0 active, 0.9.0 retained before it.
  InstallLayout reset() {
    std::error_code error;
    stdfs::remove_all(home_, error);
    InstallLayout install = make_install(home_, options_);
    stdfs::path older = install.releases / "0.9.0-999999999999";
    stdfs::create_directories(older);
    write_text(older / "orvane-desktop", "desktop 0.9.0\n", 0755);
    install.receipt.retained_versions.insert(install.receipt.retained_versions.begin(),
                                             {"0.9.0", older.string(), std::string(64, '9')});
    write_install_receipt(install);
    write_text(policy::policy_file_path(home_, policy_id_), policy_text_, 0600);
    write_text(policy::manifests_directory(home_) / "stable.json", manifest_text_);
    return install;
  }

  RunResult apply(std::optional<long> kill_at) {
    stdfs::path request = write_update_request(home_, policy_id_, record_.sha256, "apply-" + fresh_nonce() + ".json");
    std::map<std::string, std::optional<std::string>> env;
    if (kill_at) env = fault_injection_env({{"ORVANE_FAULT_KILL_AT", std::to_string(*kill_at)}});
    return run_apply_update(home_, request, env);
  }

  std::string new_release_name() const { return "1.1.0-" + record_.sha256.substr(0, 12); }

  // What must hold whenever the process is gone, however it ended.
  void expect_consistent(const InstallLayout& install, long n) {
    stdfs::path current = install.root / "current";
    std::error_code error;
    stdfs::path active = stdfs::canonical(current, error);
    ASSERT_FALSE(error) << "kill point " << n << ": current does not resolve";
    std::string name = active.filename().string();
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
  int needed_retry = 0;
  int already_installed = 0;
  for (long n = 1;; ++n) {
    ASSERT_LT(n, 2000) << "the run never completes";
    InstallLayout install = reset();
    RunResult killed = apply(n);
    if (killed.status == 0) break;  // no step left to kill at
    ASSERT_EQ(killed.status, kKilled) << "kill point " << n << ": " << killed.err;
    ++kill_points;
    expect_consistent(install, n);
    if (HasFatalFailure()) return;

    bool committed = read_install_receipt(install).artifact_sha256 == record_.sha256;
    bool download_left = stdfs::exists(update::download_file_path(install.root, record_.sha256));
    RunResult fresh = apply(std::nullopt);
    if (download_left) {
      // A download file left by the killed run fails one exclusive creation, which removes it.
      EXPECT_EQ(fresh.err, "update-stage-failed\n") << "kill point " << n;
      fresh = apply(std::nullopt);
      ++needed_retry;
    }
    if (committed) {
      // The receipt was rewritten before the kill: the release is installed.
      EXPECT_EQ(fresh.err, "update-version-exists\n") << "kill point " << n;
      ++already_installed;
    } else {
      EXPECT_EQ(fresh.status, 0) << "kill point " << n << ": " << fresh.err;
    }
    expect_consistent(install, n);
    EXPECT_EQ(stdfs::canonical(install.root / "current").filename().string(), new_release_name()) << "kill point " << n;
    EXPECT_EQ(read_install_receipt(install).artifact_sha256, record_.sha256) << "kill point " << n;
    EXPECT_FALSE(stdfs::exists(install.root / "current.next")) << "kill point " << n;
    if (HasFailure()) return;
  }
  std::cout << "kill points tried: " << kill_points << " (a leftover download needed one more request after "
            << needed_retry << ", the receipt was already rewritten at " << already_installed << ")\n";
  EXPECT_GT(kill_points, 20);
}

}  // namespace
}  // namespace orvane::testing
