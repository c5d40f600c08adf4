#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "support/test_support.hpp"
#include "support/update_fixtures.hpp"

namespace orvane::testing {
namespace {

// The home holds no receipt, so getting usage-invalid rather than receipt-read-failed shows that
// the form is refused before the installation is looked at.
TEST(CommandLine, FormsThatAreNotCommandsEndWithUsageInvalid) {
  TempDir home;
  // Covers missing and surplus arguments, the --request=value spelling, wrong letter case and a
  // stray non-ASCII byte. The form {""} passes one empty argument and is refused, whereas {}
  // passes none and is a launch form in the next test.
  const std::vector<std::vector<std::string>> cases = {
      {"health-check", "extra"},
      {"apply-update"},
      {"apply-update", "--request"},
      {"apply-update", "--request=/tmp/x.json"},
      {"apply-update", "--request", "/tmp/x.json", "extra"},
      {"uninstall", "--request"},
      {"Health-Check"},
      {"HEALTH-CHECK"},
      {"settings", "extra"},
      {"--settings"},
      {"launch-onboarding", "--installer-ready-path"},
      {"launch-onboarding", "--installer-ready-path", "p", "q"},
      {"launch-agent", "x"},
      {"Launch-Agent"},
      {"unknown"},
      {""},
      {"health-check\xff"},
  };
  for (const auto& args : cases) {
    RunResult r = run(desktop_exe(), args, home_env(home.path()));
    // Brackets keep argument boundaries visible in a failure message: {"apply-update",
    // "--request"} prints as [apply-update][--request], and a single empty argument as [].
    std::string joined;
    for (const auto& a : args) joined += "[" + a + "]";
    EXPECT_EQ(r.status, 1) << joined;
    EXPECT_EQ(r.err, "usage-invalid\n") << joined;
    EXPECT_EQ(r.out, "") << joined;
  }
}

TEST(CommandLine, LaunchFormsReachTheShell) {
  // Without an installation every launch form stops at the receipt, not at the command line.
  TempDir home;
  const std::vector<std::vector<std::string>> cases = {
      {}, {"launch-agent"}, {"launch-onboarding"}, {"launch-onboarding", "--installer-ready-path", "/p"}, {"settings"}};
  for (const auto& args : cases) {
    RunResult r = run(desktop_exe(), args, home_env(home.path()));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "receipt-read-failed\n");
  }
}

TEST(CommandLine, MissingHomeComesBeforeTheFormCheck) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as a user without an account entry";
  // Walks upward from 54321 to the first uid without an account entry, so that no account home can
  // stand in for the missing HOME.
  uid_t unknown = 54321;
  while (::getpwuid(unknown) != nullptr) ++unknown;
  for (const char* home_value : {"", "<unset>"}) {
    RunOptions options;
    options.uid = unknown;
    options.env["ORVANE_DISABLE_FAILURE_REPORTING"] = "";
    // The two rounds differ: "" sets HOME to an empty value, while the marker "<unset>" turns into
    // nullopt, meaning no value at all.
    options.env["HOME"] = std::string(home_value) == "<unset>" ? std::nullopt : std::optional<std::string>(home_value);
    options.cwd = "/";
    // With a usable home this word would give usage-invalid, so the home error shows which check
    // runs first.
    RunResult unknown_word = run(desktop_exe(), {"bogus"}, options);
    EXPECT_EQ(unknown_word.status, 1);
    EXPECT_EQ(unknown_word.err, "home-directory-unavailable\n");
    RunResult health = run(desktop_exe(), {"health-check"}, options);
    EXPECT_EQ(health.err, "home-directory-unavailable\n");
    // The empty command line is a launch form: it goes to the shell, which needs a home too.
    RunResult launch = run(desktop_exe(), {}, options);
    EXPECT_EQ(launch.err, "home-directory-unavailable\n");
  }
}

TEST(CommandLine, AccountHomeIsUsedWhenHomeIsEmpty) {
  // Root's account entry names a home; an empty HOME falls back to it.
  RunOptions options;
  options.env["HOME"] = "";
  options.env["ORVANE_DISABLE_FAILURE_REPORTING"] = "";
  // The bad word is a probe: reaching usage-invalid proves that a home was found.
  RunResult r = run(desktop_exe(), {"bogus"}, options);
  EXPECT_EQ(r.err, "usage-invalid\n");
}

// Gives every test its own home and its own copy of the executable, so deleting the copy in one
// test cannot affect another.
class HealthCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    // The bootstrapper runs from a copy inside the home so a test may remove it.
    bootstrapper_ = home_ / "app" / "orvane-desktop";
    stdfs::create_directories(bootstrapper_.parent_path());
    stdfs::copy_file(desktop_exe(), bootstrapper_);
    stdfs::permissions(bootstrapper_, stdfs::perms::owner_all);
  }
  // Both path fields must name the running copy, or the receipt is refused as invalid. The
  // override values are raw JSON text, hence the quotes added around the paths.
  std::string receipt() const {
    return receipt_json(home_.path(), standin("orvane-cli"),
                        {{"executablePath", "\"" + bootstrapper_.string() + "\""},
                         {"bootstrapperPath", "\"" + bootstrapper_.string() + "\""}});
  }
  TempDir home_;
  stdfs::path bootstrapper_;
};

TEST_F(HealthCheck, HealthyInstallationPassesTheToolOutputThrough) {
  install_receipt(home_.path(), receipt());
  RunResult r = run(bootstrapper_, {"health-check"}, home_env(home_.path()));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "orvane-cli 1.4.0\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(HealthCheck, FailingToolFails) {
  install_receipt(home_.path(), receipt());
  RunOptions options = home_env(home_.path());
  // The tool's own exit code is not passed on: 3 becomes status 1 with a fixed error code.
  options.env["STANDIN_CLI_VERSION_EXIT"] = "3";
  RunResult r = run(bootstrapper_, {"health-check"}, options);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "cli-health-check-failed\n");
}

TEST_F(HealthCheck, MissingToolFails) {
  install_receipt(home_.path(), receipt_json(home_.path(), home_ / "no-such-cli",
                                             {{"executablePath", "\"" + bootstrapper_.string() + "\""},
                                              {"bootstrapperPath", "\"" + bootstrapper_.string() + "\""}}));
  RunResult r = run(bootstrapper_, {"health-check"}, home_env(home_.path()));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "cli-health-check-failed\n");
}

TEST_F(HealthCheck, BootstrapperIsExaminedAfterTheTool) {
  // The tool removes the bootstrapper while it runs: the receipt was valid, the tool healthy,
  // and only then is the bootstrapper found missing.
  install_receipt(home_.path(), receipt());
  RunOptions options = home_env(home_.path());
  options.env["STANDIN_CLI_DELETE"] = bootstrapper_.string();
  RunResult r = run(bootstrapper_, {"health-check"}, options);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "orvane-cli 1.4.0\n");
  EXPECT_EQ(r.err, "bootstrapper-health-check-failed\n");
}

TEST_F(HealthCheck, ReceiptProblemsStopBeforeTheTool) {
  struct Case {
    std::function<void()> prepare;
    const char* code;
  };
  stdfs::path receipt_path = home_ / ".local/share/orvane/install-receipt.json";
  stdfs::path log = home_ / "cli.log";
  const Case cases[] = {
      {[&] { stdfs::remove(receipt_path); }, "receipt-read-failed\n"},
      {[&] {
         write_text(home_ / "elsewhere.json", receipt());
         stdfs::remove(receipt_path);
         stdfs::create_symlink(home_ / "elsewhere.json", receipt_path);
       },
       "receipt-path-invalid\n"},
      {[&] { write_text(receipt_path, receipt() + "x"); }, "receipt-invalid\n"},
      {[&] {
         write_text(receipt_path, receipt_json(home_.path(), standin("orvane-cli"), {{"channel", "\"beta\""}}));
       },
       "receipt-invalid\n"},
      // The receipt names the shipped executable, not the copy that runs.
      {[&] { write_text(receipt_path, receipt_json(home_.path(), standin("orvane-cli"))); }, "receipt-invalid\n"},
  };
  for (const auto& c : cases) {
    // Each case starts from a valid receipt, which prepare then spoils in one way.
    install_receipt(home_.path(), receipt());
    c.prepare();
    RunOptions options = home_env(home_.path());
    options.env["STANDIN_CLI_LOG"] = log.string();
    RunResult r = run(bootstrapper_, {"health-check"}, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.code);
    EXPECT_FALSE(stdfs::exists(log)) << c.code;
    // Removes a symlink itself, not its target, and does nothing if the first case has already
    // deleted the receipt.
    stdfs::remove(receipt_path);
  }
}

TEST_F(HealthCheck, HostileReceiptsEndWithTheirCodeAtOnce) {
  stdfs::path receipt_path = home_ / ".local/share/orvane/install-receipt.json";
  const std::string valid = receipt();
  // The limit is inclusive: 1,048,576 bytes pass and 1,048,577 fail. A 900-byte receipt would get
  // 1,047,676 or 1,047,677 spaces. The nested document has about 600,000 brackets and stays below
  // the limit, so its refusal is not due to size.
  const std::size_t bound = 1024 * 1024;
  // A member nested 300,000 deep (under 1 MB): the document must not be built, let alone destroyed.
  const std::string nested = "{\"deep\":" + std::string(300000, '[') + std::string(300000, ']') + "," + valid.substr(1);
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::map<std::string, std::string> faults;
    int status;
    const char* err;
  };
  // Declared outside the loop because the pipe must outlive prepare and still be in place while
  // the child runs.
  std::unique_ptr<PipeInPlace> pipe;
  const Case cases[] = {
      {"nested 300,000 deep", [&] { write_text(receipt_path, nested); }, {}, 1, "receipt-invalid\n"},
      // Swapped for a FIFO right after the status was taken (the preload reports a regular file).
      {"a pipe",
       [&] { pipe = std::make_unique<PipeInPlace>(receipt_path); },
       {{"ORVANE_FAULT_LSTAT", "100600:/install-receipt.json"}},
       1,
       "receipt-read-failed\n"},
      // White space is valid after the value: only the size bound refuses these.
      {"one byte over the bound",
       [&] { write_text(receipt_path, valid + std::string(bound + 1 - valid.size(), ' ')); },
       {},
       1,
       "receipt-read-failed\n"},
      {"exactly the bound",
       [&] { write_text(receipt_path, valid + std::string(bound - valid.size(), ' ')); },
       {},
       0,
       ""},
  };
  for (const auto& c : cases) {
    install_receipt(home_.path(), valid);
    c.prepare();
    RunOptions options = home_env(home_.path());
    // Only the pipe case has faults; the others run without the injection library's settings.
    if (!c.faults.empty()) {
      for (const auto& [name, value] : fault_injection_env(c.faults)) options.env[name] = value;
    }
    RunResult r = run(bootstrapper_, {"health-check"}, options);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    // Releases the pipe before the path is cleaned up for the next case; for cases without one
    // this does nothing.
    pipe.reset();
    stdfs::remove(receipt_path);
  }
}

}  // namespace
}  // namespace orvane::testing
