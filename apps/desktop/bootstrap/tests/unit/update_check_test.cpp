/*
 * Checks how the output of an update check becomes either a version to offer, no offer, or a
 * failure, and what the user is then told. The table calls parse_update directly; the
 * Announcements tests run check_desktop_update against a scripted command-line tool and a shell
 * that records dialogs instead of showing them. The shell also owns the state that outlives a
 * single check, namely the running flag and the last announced version, so successive calls in one
 * test influence each other.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include "desktop/updates.hpp"
#include "support/script_tool.hpp"

namespace orvane::desktop_updates {
namespace {

// The version is required and validated only for "update-available" and "mandatory"; with "newer"
// even "junk" is ignored. It must be a full semantic version, so "1.0" and "v1.0.0" fail. Unknown
// keys are tolerated, but a repeated key, an unknown status or success other than true is a
// failure.
TEST(UpdateReport, Table) {
  struct Case {
    const char* json;
    std::optional<std::string> version;  // "<fail>" for a failure
  };
  const Case cases[] = {
      {R"({"success":true,"desktop":{"status":"update-available","targetVersion":"0.2.0"}})", "0.2.0"},
      {R"({"success":true,"desktop":{"status":"mandatory","targetVersion":"1.0.0-rc.1+b7"}})", "1.0.0-rc.1+b7"},
      {R"({"success":true,"desktop":{"status":"mandatory","targetVersion":"v1.0.0"}})", "<fail>"},
      {R"({"success":true,"desktop":{"status":"mandatory","targetVersion":"1.0"}})", "<fail>"},
      {R"({"success":true,"desktop":{"status":"update-available"}})", "<fail>"},
      {R"({"success":true,"desktop":{"status":"update-available","targetVersion":null}})", "<fail>"},
      {R"({"success":true,"desktop":{"status":"current"}})", std::nullopt},
      {R"({"success":true,"desktop":{"status":"newer","targetVersion":"junk"}})", std::nullopt},
      {R"({"success":true,"desktop":{"status":"ineligible"}})", std::nullopt},
      {R"({"success":true,"desktop":{"status":"unknown"}})", "<fail>"},
      {R"({"success":false,"desktop":{"status":"current"}})", "<fail>"},
      {R"({"success":true})", "<fail>"},
      {R"({"success":true,"desktop":null})", "<fail>"},
      {R"({"success":true,"extra":1,"desktop":{"status":"current","more":{}}})", std::nullopt},
      {R"({"success":true,"success":true,"desktop":{"status":"current"}})", "<fail>"},
      {R"({"success":"true","desktop":{"status":"current"}})", "<fail>"},
      {R"({"success":true,"desktop":{"status":"current"}} x)", "<fail>"},
      {R"({"success":true,"desktop":{"status":7}})", "<fail>"},
  };
  for (const auto& c : cases) {
    auto result = parse_update(c.json);
    // An empty optional compares unequal to the marker, so the rows that expect no update take the
    // success branch below.
    if (c.version == "<fail>") {
      ASSERT_FALSE(result.ok()) << c.json;
      EXPECT_STREQ(result.error().code(), "desktop-update-check-failed");
      // The parse failure carries its fixed code and no underlying error.
      EXPECT_FALSE(result.error().source().has_value());
    } else {
      ASSERT_TRUE(result.ok()) << c.json;
      EXPECT_EQ(result.value(), c.version) << c.json;
    }
  }
}

// Hands out references to its own members, so what the check writes to the flag and the announced
// version stays visible to the test and to the next check. The prefixes "update: " and "info: "
// record which of the two dialogs was asked for.
class ScriptedShell : public UpdateCheckShell {
 public:
  const contracts::NativeInstallReceiptV1& install_receipt() override { return receipt; }
  std::atomic<bool>& update_check_running() override { return running; }
  Mutex<std::optional<std::string>>& notified_update_version() override { return notified; }
  void show_update_dialog(const std::string& text) override { dialogs.push_back("update: " + text); }
  void show_information(const std::string& text) override { dialogs.push_back("info: " + text); }

  contracts::NativeInstallReceiptV1 receipt;
  std::atomic<bool> running{false};
  Mutex<std::optional<std::string>> notified;
  std::vector<std::string> dialogs;
};

class Announcements : public ::testing::Test {
 protected:
  // Runs before each test, because some of them make the check fail and such failures should not
  // be reported from a test run.
  void SetUp() override { ::setenv("ORVANE_DISABLE_FAILURE_REPORTING", "1", 1); }
  // Writes a new script that prints the given JSON and points the receipt at it, so the next check
  // runs that script. The counter gives tool0, tool1 and so on, which lets one test change its
  // answer midway without rewriting an earlier script.
  void answer(const std::string& json) {
    shell_.receipt.cli_path = testing::script_printing(dir_.path(), "tool" + std::to_string(n_++), json).string();
  }
  testing::TempDir dir_;
  ScriptedShell shell_;
  int n_ = 0;
};

const char* kAvailable = R"({"success":true,"desktop":{"status":"update-available","targetVersion":"0.2.0"}})";

// The first quiet check announces 0.2.0, the second stays silent because that version is already
// noted, and the third speaks again because it is interactive. The new version then gets through a
// quiet check: four calls, three dialogs.
TEST_F(Announcements, EachVersionOnceUnlessAsked) {
  answer(kAvailable);
  desktop::check_desktop_update(shell_, false);
  desktop::check_desktop_update(shell_, false);
  desktop::check_desktop_update(shell_, true);
  answer(R"({"success":true,"desktop":{"status":"mandatory","targetVersion":"0.3.0-beta.1"}})");
  desktop::check_desktop_update(shell_, false);
  std::vector<std::string> expected = {
      "update: Orvane Desktop App 0.2.0 is available. Open Settings to install it?",
      "update: Orvane Desktop App 0.2.0 is available. Open Settings to install it?",
      "update: Orvane Desktop App 0.3.0-beta.1 is available. Open Settings to install it?",
  };
  EXPECT_EQ(shell_.dialogs, expected);
  // The flag must be released after a finished check, or later checks would do nothing.
  EXPECT_FALSE(shell_.running.load());
  EXPECT_EQ(*shell_.notified.lock(), std::optional<std::string>("0.3.0-beta.1"));
}

// Each answer is tried quietly and then interactively, so only two of the four calls may leave a
// dialog.
TEST_F(Announcements, NoUpdateAndFailureTellOnlyAnInteractiveCaller) {
  answer(R"({"success":true,"desktop":{"status":"current"}})");
  desktop::check_desktop_update(shell_, false);
  desktop::check_desktop_update(shell_, true);
  answer("not json");
  desktop::check_desktop_update(shell_, false);
  desktop::check_desktop_update(shell_, true);
  std::vector<std::string> expected = {
      "info: No update is currently available for this channel.",
      "info: Updates could not be checked. Please try again later.",
  };
  EXPECT_EQ(shell_.dialogs, expected);
}

TEST_F(Announcements, ACheckWhileOneRunsDoesNothing) {
  answer(kAvailable);
  // Stands in for a check in progress. Even an interactive call must then return without a dialog.
  shell_.running = true;
  desktop::check_desktop_update(shell_, true);
  EXPECT_TRUE(shell_.dialogs.empty());
  // The rejected call must leave the flag alone, since it belongs to the check that set it.
  EXPECT_TRUE(shell_.running.load());
}

}  // namespace
}  // namespace orvane::desktop_updates
