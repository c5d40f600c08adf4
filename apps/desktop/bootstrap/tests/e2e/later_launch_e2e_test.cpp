// Later launches end to end: a second orvane-desktop hands its arguments to the running shell,
// which opens the view, ends itself after an installation change, or writes the installer-ready
// marker of the later launch.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "e2e_support.hpp"
#include "hosted_site.hpp"

namespace orvane::e2e {
namespace {

const std::string kOnboardingTitle = "Set up Orvane";

// Runs a later launch to its end: it hands over and ends with 0, printing nothing.
void hand_over(const ShellHome& home, const std::vector<std::string>& arguments) {
  Running later(testing::desktop_exe(), arguments, home);
  auto status = later.wait(20s);
  ASSERT_TRUE(status) << "the later launch did not end";
  EXPECT_EQ(*status, 0) << later.err();
  EXPECT_EQ(later.err(), "");
  EXPECT_EQ(later.out(), "");
}

TEST(LaterLaunchE2E, TheRunningShellOpensTheViewAndWritesOnlyAcceptableMarkers) {
  auto port = testing::report_port();
  if (!port) GTEST_SKIP() << "this build reports to a non-loopback origin";
  testing::TlsServer reports(*port);
  ShellHome home;
  home.reporting = true;
  // A signed-in tool: the first sync shows the chat, not the sign-in that opens the setup window.
  sign_in_tool(home, kUser);
  HostedSite site(home, hosted_page(""));
  Running first(testing::desktop_exe(), {}, home);
  std::this_thread::sleep_for(2s);
  ASSERT_FALSE(first.wait(0ms).has_value()) << first.err();
  EXPECT_EQ(windows_titled(kOnboardingTitle), 0u);

  ASSERT_NO_FATAL_FAILURE(hand_over(home, {"launch-onboarding"}));
  ASSERT_TRUE(wait_until([&] { return windows_titled(kOnboardingTitle) == 1; }, 20s)) << first.err();
  ASSERT_TRUE(wait_until([&] { return home.log_count("report loaded") == 1; }, 20s));
  ASSERT_NO_FATAL_FAILURE(hand_over(home, {"settings"}));
  EXPECT_TRUE(wait_until([&] { return home.log_count("report toggle sheet-hidden=false") == 1; }, 10s));
  EXPECT_EQ(home.log_count("onboarding --launch-source"), 1u);

  // Marker paths that fail a test: nothing is written and nothing is reported.
  auto marker_dir = [&](const std::string& name, mode_t mode) { return testing::make_directory(home.path(name), mode); };
  stdfs::path good = marker_dir("orvane-agent-ready.Q7x2", 0700);
  stdfs::path open_dir = marker_dir("orvane-agent-ready.open", 0755);
  stdfs::path target = marker_dir("orvane-agent-ready.target", 0700);
  stdfs::path link = home.path("orvane-agent-ready.link");
  stdfs::create_directory_symlink(target, link);
  stdfs::path short_name = marker_dir("orvane-agent-ready", 0700);
  std::vector<std::pair<std::string, stdfs::path>> refused = {
      {"group and other access", open_dir / "ready"},
      {"symbolic link", link / "ready"},
      {"other file name", good / "marker"},
      {"directory name without the dot", short_name / "ready"},
      {"bare name", "ready"},
  };
  if (::geteuid() == 0) {
    stdfs::path foreign = marker_dir("orvane-agent-ready.foreign", 0700);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    refused.emplace_back("directory of another user", foreign / "ready");
  }
  const bool bare_existed = stdfs::exists("ready");
  for (const auto& [name, path] : refused) {
    SCOPED_TRACE(name);
    ASSERT_NO_FATAL_FAILURE(hand_over(home, {"launch-onboarding", "--installer-ready-path", path.string()}));
  }
  // Later-launch tasks run in order: once the good marker is there, the ones before it are done.
  stdfs::path marker = good / "ready";
  ASSERT_NO_FATAL_FAILURE(hand_over(home, {"launch-onboarding", "--installer-ready-path", marker.string()}));
  ASSERT_TRUE(wait_until([&] { return stdfs::exists(marker); }, 10s));
  EXPECT_TRUE(wait_until([&] { return testing::read_text(marker) == std::to_string(first.pid()) + "\n"; }, 5s));
  struct stat info {};
  ASSERT_EQ(::lstat(marker.c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  for (const auto& [name, path] : refused) {
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(path))) << name;
  }
  if (!bare_existed) {
    EXPECT_FALSE(stdfs::exists("ready"));
  }
  EXPECT_FALSE(stdfs::exists(good / "marker"));
  EXPECT_FALSE(stdfs::exists(target / "ready"));
  EXPECT_EQ(windows_titled(kOnboardingTitle), 1u);
  EXPECT_EQ(home.log_count("onboarding --launch-source"), 1u);
  EXPECT_TRUE(reports.requests().empty());

  // A marker that exists already: reported with the later launch's own stage, the shell goes on.
  ASSERT_NO_FATAL_FAILURE(hand_over(home, {"launch-onboarding", "--installer-ready-path", marker.string()}));
  ASSERT_TRUE(reports.wait_for_requests(1, 10s));
  auto requests = reports.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].body.find(R"("stage":"command","failureCode":"installer-launch-ready-failed")"),
            std::string::npos)
      << requests[0].body;
  EXPECT_NE(requests[0].body.find(R"("sourceFile":"src/desktop/events.cpp")"), std::string::npos) << requests[0].body;
  EXPECT_EQ(testing::read_text(marker), std::to_string(first.pid()) + "\n");
  EXPECT_FALSE(first.wait(1s).has_value());
  EXPECT_EQ(windows_titled(kOnboardingTitle), 1u);
  first.kill();
}

TEST(LaterLaunchE2E, AfterTheReceiptNamesAnotherInstallationTheRunningShellEnds) {
  ShellHome home;
  Running first(testing::desktop_exe(), {}, home);
  std::this_thread::sleep_for(2s);
  ASSERT_FALSE(first.wait(0ms).has_value()) << first.err();
  // Only the install time changes: the same installation, the view opens.
  testing::install_receipt(home.home(), testing::receipt_json(home.home(), testing::standin("orvane-cli"),
                                                              {{"installedAt", "\"2026-12-02T10:00:00Z\""}}));
  ASSERT_NO_FATAL_FAILURE(hand_over(home, {"launch-onboarding"}));
  ASSERT_TRUE(wait_until([&] { return windows_titled(kOnboardingTitle) == 1; }, 20s)) << first.err();
  // Another companion-tool version: the shell ends with 0 and opens nothing more. The monitor sees
  // the rewrite within 250 ms too, so the later launch may find no shell left and start as a first
  // instance of its own; it is stopped then, and only the running shell's end is judged.
  testing::install_receipt(
      home.home(), testing::receipt_json(home.home(), testing::standin("orvane-cli"), {{"cliVersion", "\"1.5.0\""}}));
  bool handed_over = false;
  {
    Running later(testing::desktop_exe(), {"settings"}, home);
    auto later_status = later.wait(5s);
    handed_over = later_status && *later_status == 0;
    if (!later_status) later.kill();
  }
  auto status = first.wait(15s);
  ASSERT_TRUE(status) << "the running shell did not end";
  EXPECT_EQ(*status, 0) << first.err();
  if (handed_over) {
    EXPECT_EQ(home.log_count("report toggle"), 0u) << home.log_text();
  }
}

}  // namespace
}  // namespace orvane::e2e
