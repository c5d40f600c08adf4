// `orvane-desktop apply-update --request <path>` end to end: a real install root, a release served by
// a loopback HTTPS server, policies and manifests signed by the minisign tool.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/request_fixtures.hpp"
#include "support/update_fixtures.hpp"
#include "policy.hpp"
#include "update/apply_update.hpp"

namespace orvane::testing {
namespace {

class ApplyUpdateCommand : public ::testing::Test {
 protected:
  // The offer of 1.1.0 over an installed 1.0.0; the receipt retains an older 0.9.0 as well.
  void offer(const std::vector<TarEntry>& entries = release_entries("desktop 1.1.0\n"),
             const InstallOptions& options = {}) {
    offer_ = make_offer(temp_, server_, "1.1.0", entries, options);
    InstallLayout& install = offer_.install;
    older_ = install.releases / "0.9.0-999999999999";
    stdfs::create_directories(older_);
    write_text(older_ / "orvane-desktop", "desktop 0.9.0\n", 0755);
    install.receipt.retained_versions.insert(install.receipt.retained_versions.begin(),
                                             {"0.9.0", older_.string(), std::string(64, '9')});
    write_install_receipt(install);
    receipt_before_ = read_text(receipt_path());
  }
  RunResult apply(const std::map<std::string, std::optional<std::string>>& env = {}) {
    request_ = write_update_request(offer_.install.home, offer_.policy_id, offer_.record.sha256);
    return run_apply_update(offer_.install.home, request_, env);
  }
  stdfs::path receipt_path() const { return offer_.install.root / "install-receipt.json"; }
  stdfs::path new_release() const {
    return offer_.install.releases / ("1.1.0-" + offer_.record.sha256.substr(0, 12));
  }
  // Nothing of the run is left but what the outcome keeps.
  void expect_no_leftovers() {
    const stdfs::path& root = offer_.install.root;
    EXPECT_FALSE(entry_exists(root / "current.next"));
    EXPECT_FALSE(entry_exists(root / "current.rollback"));
    EXPECT_FALSE(entry_exists(offer_.install.releases / ".1.1.0.stage"));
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
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");

  const InstallLayout& install = offer_.install;
  EXPECT_EQ(link_text(install.root / "current"), new_release().string());
  EXPECT_EQ(link_text(install.root / "current.previous"), install.active.string());
  EXPECT_EQ(read_text(install.root / "current" / "orvane-desktop"), "desktop 1.1.0\n");
  EXPECT_EQ(mode_of(new_release() / "orvane-cli"), 0755u);

  auto receipt = read_install_receipt(install);
  auto expected = install.receipt;
  expected.desktop_version = "1.1.0";
  expected.cli_version = "1.5.0";
  expected.channel = "stable";
  expected.artifact_sha256 = offer_.record.sha256;
  expected.retained_versions = {{"1.0.0", install.active.string(), std::string(64, 'a')},
                                {"1.1.0", new_release().string(), offer_.record.sha256}};
  EXPECT_EQ(receipt, expected);
  std::string text = read_text(receipt_path());
  EXPECT_EQ(text.substr(text.size() - 2), "}\n");
  EXPECT_EQ(mode_of(receipt_path()), 0600u);

  EXPECT_FALSE(entry_exists(older_)) << "the release the receipt dropped is pruned";
  EXPECT_TRUE(stdfs::exists(install.active / "orvane-cli"));
  expect_no_leftovers();
  ASSERT_EQ(server_.requests().size(), 1u);
}

TEST_F(ApplyUpdateCommand, AReleaseFailingThroughCurrentIsRolledBack) {
  offer();
  // The release's orvane-cli passes in the stage and fails once it runs through `current`.
  RunResult result = apply({{"STANDIN_CLI_VERSION_EXIT", "5"}, {"STANDIN_CLI_VERSION_EXIT_IF_PATH_HAS", "/current/"}});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "health-check-failed\n");
  const InstallLayout& install = offer_.install;
  EXPECT_EQ(link_text(install.root / "current"), install.active.string());
  EXPECT_EQ(link_text(install.root / "current.previous"), install.active.string());
  EXPECT_FALSE(entry_exists(new_release()));
  EXPECT_EQ(read_text(receipt_path()), receipt_before_);
  EXPECT_TRUE(entry_exists(older_));
  expect_no_leftovers();
}

TEST_F(ApplyUpdateCommand, AnArchiveThatBreaksThePathRulesIsRefused) {
  offer(release_entries("desktop 1.1.0\n", {{"../escaped", TarEntry::Kind::File, "x", 0644, {}}}));
  RunResult result = apply();
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "update-archive-path-invalid\n");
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
  const Case cases[] = {
      {"open-read:.download", "update-download-read-failed", false},
      {"fsync:", "update-stage-failed", false},
      {"unlink:.download", "update-stage-cleanup-failed", true},
  };
  for (const Case& c : cases) {
    RunResult result = apply(fault_injection_env({{"ORVANE_FAULT_FAIL", c.fault}}));
    EXPECT_EQ(result.status, 1) << c.fault;
    EXPECT_EQ(result.err, c.code + "\n") << c.fault;
    EXPECT_EQ(link_text(offer_.install.root / "current"),
              (c.installed ? new_release() : offer_.install.active).string())
        << c.fault;
    // The cleanup failure is reported with the release active and the download still there.
    EXPECT_EQ(entry_exists(download), c.installed) << c.fault;
  }
}

TEST_F(ApplyUpdateCommand, TheSameReleaseTwiceIsRefused) {
  // The bootstrapper outside `current`, so that the receipt still names this program afterwards.
  InstallOptions options;
  options.bootstrapper_through_current = false;
  offer(release_entries("desktop 1.1.0\n"), options);
  ASSERT_EQ(apply().status, 0);
  RunResult again = apply();
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "update-version-exists\n");
  EXPECT_EQ(link_text(offer_.install.root / "current"), new_release().string());
  EXPECT_TRUE(stdfs::is_empty(offer_.install.root / "staging"));
}

TEST_F(ApplyUpdateCommand, HostilePolicyAndManifestFilesEndWithTheirCodeAtOnce) {
  offer();
  const stdfs::path policy = policy::policy_file_path(offer_.install.home, offer_.policy_id);
  const stdfs::path manifest = policy::manifests_directory(offer_.install.home) / "stable.json";
  const std::string policy_text = read_text(policy);
  const std::string manifest_text = read_text(manifest);
  const std::size_t bound = 1024 * 1024;
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::map<std::string, std::string> faults;
    const char* err;
  };
  std::unique_ptr<PipeInPlace> pipe;
  const Case cases[] = {
      {"policy nested 300,000 deep",
       [&] {
         write_text(policy, "{\"deep\":" + std::string(300000, '[') + std::string(300000, ']') + "," +
                                policy_text.substr(1));
       },
       {}, "policy-invalid\n"},
      // Swapped for a FIFO right after the status was taken (the preload reports a regular file).
      {"policy as a pipe", [&] { pipe = std::make_unique<PipeInPlace>(policy); },
       {{"ORVANE_FAULT_LSTAT", "100600:" + policy.filename().string()}}, "policy-read-failed\n"},
      {"manifest as a pipe", [&] { pipe = std::make_unique<PipeInPlace>(manifest); },
       {{"ORVANE_FAULT_LSTAT", "100600:/stable.json"}}, "artifact-read-failed\n"},
      // White space after the value is valid: only the size bound refuses it.
      {"policy over the bound", [&] { write_text(policy, policy_text + std::string(bound + 1 - policy_text.size(), ' ')); },
       {}, "policy-read-failed\n"},
  };
  for (const auto& c : cases) {
    c.prepare();
    RunResult result = apply(c.faults.empty() ? std::map<std::string, std::optional<std::string>>{}
                                              : fault_injection_env(c.faults));
    EXPECT_EQ(result.status, 1) << c.name;
    EXPECT_EQ(result.err, c.err) << c.name;
    EXPECT_EQ(link_text(offer_.install.root / "current"), offer_.install.active.string()) << c.name;
    EXPECT_TRUE(server_.requests().empty()) << c.name;
    pipe.reset();
    write_text(policy, policy_text, 0600);
    write_text(manifest, manifest_text);
  }
  EXPECT_EQ(read_text(receipt_path()), receipt_before_);
}

}  // namespace
}  // namespace orvane::testing
