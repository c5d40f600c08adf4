// The desktop shell end to end: the real orvane-desktop with real windows and WebKit, the stand-in
// companion tool serving its onboarding pages on loopback.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <thread>

#include "e2e_support.hpp"
#include "tray_bus.hpp"

namespace orvane::e2e {
namespace {

// Windows are counted and closed by this title, so if the shell's title changes, the waits for one
// window run out while the checks for zero windows still pass.
const std::string kOnboardingTitle = "Set up Orvane";

// After the shell has ended, the sidecar it started is gone too (killed and reaped, not left behind).
void expect_sidecar_gone(const ShellHome& home) {
  auto pid = home.sidecar_pid();
  // A fatal assertion returns only from this helper, so the calling test goes on. Here it keeps an
  // empty pid from being dereferenced on the next line.
  ASSERT_TRUE(pid) << "the stand-in never started";
  EXPECT_TRUE(wait_until([&] { return !process_alive(*pid); }, 5s)) << "sidecar " << *pid << " still runs";
}

// The page makes its calls one after another and reports how each ended into the log, and the test
// then searches that log. The subframe is added last, so its report closes the sequence.
TEST(ShellE2E, OnboardingPageCallsAreCheckedByTheLayerAndClosingExits) {
  ShellHome home;
  home.write_site(onboarding_page(R"js(
    await report('local_tool ' + await outcome(window.__ORVANE_WEBVIEW__.invoke('desktop_local_tool',
        { request: { sessionId: '6f1c1c7e-0a4b-4a8e-9a55-2b6e3c9d0f11', toolCallId: 't',
                     input: { action: 'list_directory', path: '.' } } })));
    await report('sign_out ' + await outcome(window.__ORVANE_WEBVIEW__.invoke('desktop_sign_out', { userId: 'u' })));
    await report('unknown ' + await outcome(window.__ORVANE_WEBVIEW__.invoke('desktop_nothing', {})));
    addFrame();
  )js",
                                  R"js(
    await report('frame ' + await outcome(window.__ORVANE_WEBVIEW__.invoke('desktop_open_chat', {})));
  )js"));
  Running shell(testing::desktop_exe(), {"launch-onboarding"}, home);
  // Each earlier report is awaited before the frame is added, so once this one is logged the
  // others can be searched without more waiting.
  ASSERT_TRUE(wait_until([&] { return home.log_count("report frame ") == 1; }, 30s)) << home.log_text();
  ASSERT_TRUE(wait_until([&] { return windows_titled(kOnboardingTitle) == 1; }, 5s));

  std::string log = home.log_text();
  EXPECT_NE(log.find("onboarding --launch-source desktop --base-url https://"), std::string::npos) << log;
  // The newline is part of the match: --json has to be the last argument on the logged command
  // line.
  EXPECT_NE(log.find(" --no-open --json\n"), std::string::npos) << log;
  EXPECT_NE(log.find("env ORVANE_DESKTOP_VERSION=0.1.54 ORVANE_DESKTOP_CHANNEL=stable ORVANE_TOKEN=unset "
                     "ORVANE_BASE_URL=unset"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("report loaded onboarding=object desktop=undefined invoke=function"), std::string::npos) << log;
  // Refused by the layer before any body runs: the bodies' own texts never appear.
  EXPECT_NE(log.find("report local_tool rejected webview: desktop_local_tool not allowed on window onboarding at "
                     "http://127.0.0.1:"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("report sign_out rejected webview: desktop_sign_out not allowed on window onboarding"),
            std::string::npos)
      << log;
  // A command that does not exist gets its own message, "not found", where the two existing
  // commands above are "not allowed" on this window.
  EXPECT_NE(log.find("report unknown rejected webview: command desktop_nothing not found"), std::string::npos) << log;
  EXPECT_NE(log.find("report frame rejected webview: desktop_open_chat refused: calls from subframes are not accepted"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("Local tools are available only"), std::string::npos) << log;

  ASSERT_TRUE(close_window(kOnboardingTitle));
  // An empty result means the time ran out, so it is asserted before the status is dereferenced.
  auto status = shell.wait(15s);
  ASSERT_TRUE(status) << "the shell did not exit after its window was closed";
  EXPECT_EQ(*status, 0) << shell.err();
  EXPECT_EQ(shell.err(), "");
  expect_sidecar_gone(home);
}

TEST(ShellE2E, TerminationSignalsEndTheRunWithZeroAndStopTheSidecar) {
  struct Row {
    int signal;
    bool tray;  // with a tray, an exit request without a code is refused
  };
  for (const Row& row : {Row{SIGTERM, false}, Row{SIGINT, false}, Row{SIGHUP, false}, Row{SIGTERM, true}}) {
    SCOPED_TRACE(std::string(::sigabbrev_np(row.signal)) + (row.tray ? " with a tray" : ""));
    ShellHome home;
    std::optional<StandinWatcher> watcher;
    if (row.tray) {
      watcher.emplace(home.path("watcher.log"));
      ASSERT_TRUE(watcher->ready());
    }
    Running shell(testing::desktop_exe(), {"launch-onboarding"}, home);
    ASSERT_TRUE(wait_until([&] { return windows_titled(kOnboardingTitle) == 1; }, 30s)) << home.log_text();
    if (row.tray) {
      ASSERT_TRUE(wait_until([&] { return !watcher->registrations().empty(); }, 10s));
    }
    auto sidecar = home.sidecar_pid();
    ASSERT_TRUE(sidecar);
    // Only the shell is signalled, not its process group.
    ASSERT_EQ(::kill(shell.pid(), row.signal), 0);
    auto status = shell.wait(15s);
    ASSERT_TRUE(status) << "the shell did not end on the signal";
    EXPECT_EQ(*status, 0) << shell.err();
    EXPECT_TRUE(wait_until([&] { return !process_alive(*sidecar); }, 5s)) << "sidecar " << *sidecar << " still runs";
  }
}

// A signal at any moment of start-up, from the first steps to the first window being made (near
// 0.1 to 0.3 s here), ends the run like a signal after start: status 0, the sidecar gone and both
// directories of the web-view layer removed. Each moment is tried a few times, as the start-up's
// own threads make each run land a little differently.
TEST(ShellE2E, TerminationSignalsThroughStartUpEndTheRunWithZeroAndLeaveNothing) {
  struct Row {
    int signal;
    std::chrono::milliseconds after;
  };
  std::vector<Row> rows;
  for (int round = 0; round < 3; ++round) {
    for (int ms : {50, 80, 110, 140, 170, 200, 250, 300, 350, 400})
      rows.push_back({SIGTERM, std::chrono::milliseconds(ms)});
  }
  for (int ms : {50, 120, 300}) rows.push_back({SIGHUP, std::chrono::milliseconds(ms)});
  for (int ms : {50, 120, 300}) rows.push_back({SIGINT, std::chrono::milliseconds(ms)});
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(::sigabbrev_np(row.signal)) + " after " + std::to_string(row.after.count()) + " ms");
    ShellHome home;
    testing::TempDir runtime;
    ::chmod(runtime.path().c_str(), 0700);
    Running shell(testing::desktop_exe(), {"launch-agent"}, home, {{"XDG_RUNTIME_DIR", runtime.path().string()}});
    std::this_thread::sleep_for(row.after);
    ASSERT_EQ(::kill(shell.pid(), row.signal), 0);
    auto status = shell.wait(15s);
    ASSERT_TRUE(status) << "the shell did not end on the signal";
    EXPECT_EQ(*status, 0) << shell.err();
    EXPECT_EQ(private_directories_in(runtime.path()), std::set<std::string>{});
    if (auto sidecar = home.sidecar_pid()) {
      EXPECT_TRUE(wait_until([&] { return !process_alive(*sidecar); }, 5s)) << "sidecar " << *sidecar << " still runs";
    }
  }
}

// The page opens the chat twice in a row, and the second call, made when the first has already
// resolved, has to resolve with null as well.
TEST(ShellE2E, OpenChatFromTheOnboardingPageResolves) {
  ShellHome home;
  home.write_site(onboarding_page(R"js(
    await report('open_chat ' + await outcome(window.__ORVANE_ONBOARDING__.openChat()));
    await report('open_chat_again ' + await outcome(window.__ORVANE_ONBOARDING__.openChat()));
  )js"));
  Running shell(testing::desktop_exe(), {"launch-onboarding"}, home);
  ASSERT_TRUE(wait_until([&] { return home.log_count("report open_chat_again ") == 1; }, 30s)) << home.log_text();
  // The space after open_chat keeps the two counts apart: "report open_chat_again resolved null"
  // does not contain "report open_chat resolved null".
  EXPECT_EQ(home.log_count("report open_chat resolved null"), 1u) << home.log_text();
  EXPECT_EQ(home.log_count("report open_chat_again resolved null"), 1u) << home.log_text();
  // The agent window exists but stays hidden until a session sync reveals it.
  EXPECT_EQ(windows_titled("Tovin"), 0u);
  EXPECT_EQ(windows_titled(kOnboardingTitle), 1u);
  shell.kill();
}

TEST(ShellE2E, SettingsViewClicksTheToggleOnce) {
  ShellHome home;
  Running shell(testing::desktop_exe(), {"settings"}, home);
  // Waits for at least one report, not exactly one, so that a double click fails the counts below
  // instead of running into the timeout. The pause after it gives a late second click time to show
  // up.
  ASSERT_TRUE(wait_until([&] { return home.log_count("report toggle") >= 1; }, 30s)) << home.log_text();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(home.log_count("report toggle sheet-hidden=false"), 1u) << home.log_text();
  // Counts toggle reports in any state. A second click that hid the sheet again would pass the
  // line above, which matches only sheet-hidden=false, but would make this count 2.
  EXPECT_EQ(home.log_count("report toggle"), 1u) << home.log_text();
  EXPECT_EQ(home.log_count("onboarding --launch-source"), 1u);
  ASSERT_TRUE(close_window(kOnboardingTitle));
  EXPECT_EQ(shell.wait(15s), 0);
  expect_sidecar_gone(home);
}

TEST(ShellE2E, HandoffRefusalsFromRealChildrenLeaveNoChildRunning) {
  struct Row {
    const char* name;
    std::string handoff;
    const char* after;
    const char* code;
  };
  // The accepted beginning of a handoff, ending in a comma. Rows built on it add their own members
  // and the closing brace, so that each is refused for the one defect its name gives.
  const std::string head = R"({"schemaVersion":1,"mode":"interactive","success":true,)";
  const std::vector<Row> rows = {
      {"not started",
       R"({"schemaVersion":1,"mode":"interactive","success":false})"
       "\n",
       "serve", "onboarding-sidecar-failed"},
      {"not json", "starting server...\n", "serve", "onboarding-handoff-invalid"},
      {"nothing printed", "", "exit:0", "onboarding-handoff-invalid"},
      {"two values",
       head + R"("origin":"{origin}","bootstrapUrl":"{bootstrap}"} {})"
              "\n",
       "serve", "onboarding-handoff-invalid"},
      {"repeated key",
       head + R"("origin":"{origin}","origin":"{origin}","bootstrapUrl":"{bootstrap}"})"
              "\n",
       "serve", "onboarding-handoff-invalid"},
      {"localhost",
       head + R"("origin":"http://localhost:{port}","bootstrapUrl":"http://localhost:{port}/bootstrap/a"})"
              "\n",
       "serve", "onboarding-handoff-invalid"},
      {"other port",
       head + R"("origin":"{origin}","bootstrapUrl":"http://127.0.0.1:1/bootstrap/a"})"
              "\n",
       "serve", "onboarding-handoff-invalid"},
      {"no bootstrap path",
       head + R"("origin":"{origin}","bootstrapUrl":"{origin}/bootstrap"})"
              "\n",
       "serve", "onboarding-handoff-invalid"},
      {"bad utf-8", "\xff\xfe{}\n", "serve", "onboarding-handoff-failed"},
      {"line too long", std::string(70 * 1024, 'x'), "serve", "onboarding-handoff-failed"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ShellHome home;
    Running shell(testing::desktop_exe(), {"launch-onboarding"}, home,
                  {{"STANDIN_CLI_HANDOFF", row.handoff}, {"STANDIN_CLI_AFTER_HANDOFF", row.after}});
    auto status = shell.wait(30s);
    // Being fatal, this ends the whole test and skips the remaining rows. The checks after it are
    // not, so one wrong code does not hide the results of other rows.
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1);
    EXPECT_EQ(shell.err(), std::string(row.code) + "\n");
    EXPECT_EQ(windows_titled(kOnboardingTitle), 0u);
    // This also requires that a sidecar pid was recorded, so even in the "not started" row the
    // child process must have run.
    expect_sidecar_gone(home);
  }
}

TEST(ShellE2E, InstallerReadyMarkerHoldsTheShellsProcessId) {
  ShellHome home;
  stdfs::path marker = home.path("orvane-agent-ready.x/ready");
  // Only the directory is made here. The marker itself is left for the shell to create, because a
  // file already in place makes the launch fail, as the next test shows.
  stdfs::create_directories(marker.parent_path());
  Running shell(testing::desktop_exe(), {"launch-onboarding"}, home,
                {{"ORVANE_INSTALLER_READY_PATH", marker.string()}});
  ASSERT_TRUE(wait_until([&] { return stdfs::exists(marker); }, 30s)) << shell.err();
  // Written when the event loop is ready, after the onboarding window was built.
  EXPECT_EQ(home.log_count("onboarding --launch-source"), 1u);
  // The file can exist before its text is written, so the content is polled separately. For
  // process 4321 it has to be "4321" and a newline, nothing else.
  ASSERT_TRUE(wait_until([&] { return testing::read_text(marker) == std::to_string(shell.pid()) + "\n"; }, 5s))
      << testing::read_text(marker);
  ASSERT_TRUE(wait_until([&] { return windows_titled(kOnboardingTitle) == 1; }, 10s));
  ASSERT_TRUE(close_window(kOnboardingTitle));
  EXPECT_EQ(shell.wait(15s), 0);
}

TEST(ShellE2E, InstallerReadyMarkerThatCannotBeCreatedEndsTheLaunch) {
  // The empty value is a case of its own: a variable that is set but empty must fail the launch,
  // not count as no marker requested.
  for (bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "existing file" : "empty value");
    ShellHome home;
    stdfs::path marker = home.path("ready");
    if (existing) testing::write_text(marker, "someone else's\n");
    Running shell(testing::desktop_exe(), {}, home, {{"ORVANE_INSTALLER_READY_PATH", existing ? marker.string() : ""}});
    auto status = shell.wait(30s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1);
    EXPECT_EQ(shell.err(), "installer-launch-ready-failed\n");
    if (existing) {
      // The refusal must leave the file as it was, neither overwritten nor emptied.
      EXPECT_EQ(testing::read_text(marker), "someone else's\n");
    }
  }
}

TEST(ShellE2E, NoArgumentsKeepsTheAgentWindowHiddenAndALaterLaunchHandsOver) {
  ShellHome home;
  Running first(testing::desktop_exe(), {}, home);
  // The agent window is built hidden on its placeholder page: nothing is shown, the shell runs.
  std::this_thread::sleep_for(3s);
  // A wait of zero only asks whether the process has ended; no value means it still runs.
  EXPECT_FALSE(first.wait(0ms).has_value()) << first.err();
  EXPECT_EQ(windows_titled("Tovin"), 0u);
  // A later launch hands its arguments to the running shell and ends with 0.
  Running later(testing::desktop_exe(), {"launch-agent"}, home);
  auto status = later.wait(20s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << later.err();
  EXPECT_EQ(later.err(), "");
  EXPECT_FALSE(first.wait(500ms).has_value());
  // A later process that fails its own checks never reaches the running shell.
  testing::write_text(home.path(".local/share/orvane/install-receipt.json"), "{}", 0600);
  // The unusable receipt is in place only from here on, so the two launches above ran without it
  // and this third one alone has to end with 1.
  Running broken(testing::desktop_exe(), {"launch-agent"}, home);
  ASSERT_EQ(broken.wait(20s), 1);
  EXPECT_EQ(broken.err(), "receipt-invalid\n");
  first.kill();
}

}  // namespace
}  // namespace orvane::e2e
