// The session road end to end: the real shell, the stand-in tool's chat sessions, the stand-in
// hosted pages on the loopback origin over HTTPS, and the local tools called from the page.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include "hosted_site.hpp"

namespace orvane::e2e {
namespace {

const std::string kOnboardingTitle = "Set up Orvane";
const std::string kCookie = "sb-standin-auth-token=signed-in-as-" + kUser;

// A title as an xdotool name pattern (a regular expression).
std::string pattern(const std::string& title) {
  std::string out = "^";
  for (char c : title) {
    if (std::string_view("?.*+()[]{}|\\^$").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out + "$";
}

// Answers a dialog titled `title` as a user would, once it is shown.
bool answer(const std::string& title, const std::vector<std::string>& steps) {
  if (!wait_until([&] { return windows_titled(title) >= 1; }, 20s)) return false;
  std::this_thread::sleep_for(800ms);
  (void)std::system(("xdotool search --name '" + pattern(title) + "' windowactivate --sync 2>/dev/null").c_str());
  std::this_thread::sleep_for(300ms);
  for (const auto& step : steps) {
    std::this_thread::sleep_for(400ms);
    (void)std::system(("xdotool " + step).c_str());
  }
  bool closed = wait_until([&] { return windows_titled(title) == 0; }, 10s);
  if (!closed)
    (void)std::system(("import -window root '" + (artifacts_dir() / "unanswered.png").string() + "'").c_str());
  return closed;
}

// Types the folder into the picker's location entry and selects it.
std::vector<std::string> picker_steps(const stdfs::path& folder) {
  return {"key --clearmodifiers ctrl+l", "type --delay 20 '" + folder.string() + "/'", "key --clearmodifiers Return",
          "sleep 0.5", "key --clearmodifiers alt+s"};
}

// The picker opens on the folder it was started in (not the recent files), where a typed location
// works; the shell then runs with the same settings back end.
std::map<std::string, std::string> picker_settings(const ShellHome& home) {
  testing::RunOptions options;
  options.env = {{"HOME", home.home().string()}, {"GSETTINGS_BACKEND", "keyfile"}, {"XDG_CONFIG_HOME", std::nullopt}};
  auto settings =
      testing::run("/usr/bin/gsettings", {"set", "org.gtk.Settings.FileChooser", "startup-mode", "cwd"}, options);
  EXPECT_EQ(settings.status, 0) << settings.err;
  return {{"GSETTINGS_BACKEND", "keyfile"}};
}

// Clicks the right-hand button (Yes) of a question dialog, for a dialog that the window manager
// did not give the focus to.
bool click_yes(const std::string& title) {
  if (!wait_until([&] { return windows_titled(title) >= 1; }, 20s)) return false;
  std::this_thread::sleep_for(500ms);
  std::string command = "id=$(xdotool search --name '" + pattern(title) +
                        "' | head -1); eval $(xdotool getwindowgeometry --shell $id); "
                        "xdotool mousemove --window $id $((WIDTH*3/4)) $((HEIGHT-15)) click 1";
  (void)std::system(command.c_str());
  return wait_until([&] { return windows_titled(title) == 0; }, 10s);
}

bool answer_yes(const std::string& title) { return answer(title, {"key --clearmodifiers alt+y"}); }

void write_session(const ShellHome& home, const std::string& json) {
  testing::write_text(home.path("session.json"), json);
}

std::map<std::string, std::string> scripted(const ShellHome& home) {
  return {{"STANDIN_CLI_SESSION_FILE", home.path("session.json").string()}};
}

TEST(SessionE2E, SignedInChatRunsTheLocalToolsAndReplaysARetriedCall) {
  ShellHome home;
  sign_in_tool(home, kUser);
  stdfs::path folder = home.path("chat-folder");
  stdfs::create_directories(folder);
  testing::write_text(folder / "notes.txt", "first notes\n");
  HostedSite site(home, hosted_page(R"js(
    if (location.pathname !== '/dashboard/agents') return;
    await report('list ' + await outcome(call({ action: 'list_directory', path: '.' }, 'c1')));
    await report('write ' + await outcome(call(
        { action: 'write_file', path: 'out.txt', content: 'written by the chat\n' }, 'c2')));
    await report('read ' + await outcome(call({ action: 'read_file', path: 'out.txt' }, 'c3')));
    await report('run ' + await outcome(call({ action: 'run_command', command: 'cat notes.txt out.txt' }, 'c4')));
    await report('replay ' + await outcome(call(
        { action: 'write_file', path: 'out.txt', content: 'written by the chat\n' }, 'c2')));
    await report('done');
  )js"));
  auto env = picker_settings(home);
  env.insert({{"ORVANE_TOKEN", "secret"}, {"ORVANE_BASE_URL", "x"}});
  Running shell(testing::desktop_exe(), {"launch-agent"}, home, env);

  // The tool's session signs the window in: auth cookie set, the agent page loaded, window shown.
  ASSERT_TRUE(wait_until([&] { return site.log_count("GET /dashboard/agents cookie=" + kCookie) == 1; }, 30s))
      << site.log_text() << home.log_text();
  ASSERT_TRUE(wait_until([&] { return windows_titled("Tovin") == 1; }, 10s));
  std::string cli = home.log_text();
  EXPECT_NE(cli.find("installer create-chat-session --base-url https://127.0.0.1:47621 --json\n"), std::string::npos)
      << cli;
  EXPECT_NE(cli.find("env ORVANE_TOKEN=unset ORVANE_BASE_URL=unset"), std::string::npos) << cli;

  ASSERT_TRUE(answer_yes("Allow Tovin to use a folder?")) << site.log_text();
  ASSERT_TRUE(answer("Choose a folder for this Tovin chat", picker_steps(folder)));
  ASSERT_TRUE(answer_yes("Allow Tovin to write this file?")) << site.log_text();
  ASSERT_TRUE(answer_yes("Allow Tovin to run this command?")) << site.log_text();
  ASSERT_TRUE(wait_until([&] { return site.log_count("report done") == 1; }, 20s)) << site.log_text();

  std::string log = site.log_text();
  EXPECT_NE(log.find("report loaded /dashboard/agents bridge=object"), std::string::npos) << log;
  EXPECT_NE(log.find("report list resolved"), std::string::npos) << log;
  EXPECT_NE(log.find("notes.txt"), std::string::npos) << log;
  EXPECT_NE(log.find("report write resolved"), std::string::npos) << log;
  EXPECT_NE(log.find("report read resolved"), std::string::npos) << log;
  EXPECT_NE(log.find("written by the chat"), std::string::npos) << log;
  EXPECT_NE(log.find("report run resolved"), std::string::npos) << log;
  EXPECT_NE(log.find("first notes"), std::string::npos) << log;
  EXPECT_EQ(testing::read_text(folder / "out.txt"), "written by the chat\n");
  // The retried write replays its first outcome: no dialog, the same answer.
  auto line_of = [&](const std::string& prefix) {
    std::size_t at = log.find(prefix);
    return at == std::string::npos ? std::string()
                                   : log.substr(at + prefix.size(), log.find('\n', at) - at - prefix.size());
  };
  EXPECT_EQ(line_of("report replay "), line_of("report write ")) << log;
  EXPECT_EQ(windows_titled("Allow Tovin to write this file?"), 0u);
  // Nothing ever showed the hosted sign-in or the onboarding window.
  EXPECT_EQ(home.log_count("onboarding --launch-source"), 0u);
  shell.kill();
}

TEST(SessionE2E, SigtermWhileAnApprovedCommandRunsStopsItsWholeGroup) {
  ShellHome home;
  sign_in_tool(home, kUser);
  stdfs::path folder = home.path("chat-folder");
  stdfs::create_directories(folder);
  HostedSite site(home, hosted_page(R"js(
    if (location.pathname !== '/dashboard/agents') return;
    await report('run ' + await outcome(call({ action: 'run_command',
        command: 'echo $$ > sh.pid; sleep 4 & echo $! > sleep.pid; wait; touch late.txt' }, 'c1')));
  )js"));
  Running shell(testing::desktop_exe(), {"launch-agent"}, home, picker_settings(home));
  ASSERT_TRUE(answer_yes("Allow Tovin to use a folder?")) << site.log_text() << home.log_text();
  ASSERT_TRUE(answer("Choose a folder for this Tovin chat", picker_steps(folder)));
  ASSERT_TRUE(answer_yes("Allow Tovin to run this command?")) << site.log_text();
  auto written = [&](const std::string& name) {
    return stdfs::exists(folder / name) && testing::read_text(folder / name).ends_with('\n');
  };
  ASSERT_TRUE(wait_until([&] { return written("sh.pid") && written("sleep.pid"); }, 10s));
  pid_t command = static_cast<pid_t>(std::stol(testing::read_text(folder / "sh.pid")));
  pid_t sleeper = static_cast<pid_t>(std::stol(testing::read_text(folder / "sleep.pid")));

  ASSERT_EQ(::kill(shell.pid(), SIGTERM), 0);
  auto status = shell.wait(15s);
  ASSERT_TRUE(status) << "the shell did not end on SIGTERM";
  EXPECT_EQ(*status, 0) << shell.err();
  EXPECT_FALSE(process_alive(command));
  EXPECT_TRUE(wait_until([&] { return !process_alive(sleeper); }, 2s));
  // Long after the command would have gone on, it has done nothing more.
  std::this_thread::sleep_for(5s);
  EXPECT_FALSE(stdfs::exists(folder / "late.txt"));
}

TEST(SessionE2E, SigningTheToolOutMidOperationChangesTheAccount) {
  ShellHome home;
  sign_in_tool(home, kUser);
  stdfs::path folder = home.path("chat-folder");
  stdfs::create_directories(folder);
  HostedSite site(home, hosted_page(R"js(
    if (location.pathname !== '/dashboard/agents') return;
    await report('list ' + await outcome(call({ action: 'list_directory', path: '.' }, 'c1')));
    const pending = outcome(call({ action: 'write_file', path: 'late.txt', content: 'x' }, 'c2'));
    await new Promise((r) => setTimeout(r, 500));
    await report('sign_out ' + await outcome(window.__ORVANE_DESKTOP__.signOut(')js" +
                                    kUser + R"js(')));
    await report('write ' + await pending);
    await report('after ' + await outcome(call({ action: 'list_directory', path: '.' }, 'c3')));
    await report('done');
  )js"));
  Running shell(testing::desktop_exe(), {"launch-agent"}, home, picker_settings(home));
  ASSERT_TRUE(answer_yes("Allow Tovin to use a folder?")) << site.log_text() << home.log_text();
  ASSERT_TRUE(answer("Choose a folder for this Tovin chat", picker_steps(folder)));
  ASSERT_TRUE(wait_until([&] { return windows_titled("Allow Tovin to write this file?") == 1; }, 20s));
  // The page signs the tool out while the approval is open: the tool's credentials go, the monitor
  // starts a sync, the tool now requires a sign-in, and the shared sign-in opens setup.
  ASSERT_TRUE(wait_until([&] { return site.log_count("report sign_out resolved") == 1; }, 20s)) << site.log_text();
  EXPECT_NE(home.log_text().find("installer sign-out-chat --credential-version "), std::string::npos);
  ASSERT_TRUE(wait_until([&] { return windows_titled(kOnboardingTitle) == 1; }, 20s)) << home.log_text();
  EXPECT_EQ(windows_titled("Tovin"), 0u);
  ASSERT_TRUE(click_yes("Allow Tovin to write this file?"));
  ASSERT_TRUE(wait_until([&] { return site.log_count("report done") == 1; }, 20s)) << site.log_text();
  std::string log = site.log_text();
  EXPECT_NE(log.find("report write rejected Desktop account changed"), std::string::npos) << log;
  EXPECT_NE(log.find("report after rejected Desktop sign-in required"), std::string::npos) << log;
  EXPECT_FALSE(stdfs::exists(folder / "late.txt"));
  shell.kill();
}

TEST(SessionE2E, SyncOutcomesOfTheToolsAnswers) {
  struct Row {
    const char* name;
    std::optional<std::string> session;  // none: the tool fails
    bool onboarding;                     // the shared sign-in opened setup
    bool error_dialog;                   // FAIL: window destroyed, dialog shown
  };
  const std::string cookie = "\"sb-p-auth-token=v; Path=/\"";
  const Row rows[] = {
      {"sign-in required", R"({"authenticated":false,"authorizationRequired":true,"cookies":[]})", true, false},
      {"sign-in required beats unchanged",
       R"({"authenticated":true,"userId":")" + kUser +
           R"(","unchanged":true,"authorizationRequired":true,"cookies":[]})",
       true, false},
      {"not authenticated", R"({"authenticated":false,"cookies":[]})", true, false},
      {"failed fetch, nothing trusted", std::nullopt, true, false},
      {"unchanged without a current user",
       R"({"authenticated":true,"userId":")" + kUser + R"(","unchanged":true,"cookies":[]})", false, true},
      {"no usable cookie",
       R"({"authenticated":true,"userId":")" + kUser + R"(","cookies":["sb-p-auth-token=; Path=/"]})", false, true},
      {"user id of 35 bytes",
       R"({"authenticated":true,"userId":")" + kUser.substr(1) + R"(","cookies":[)" + cookie + "]}", false, true},
      {"not an auth cookie", R"({"authenticated":true,"userId":")" + kUser + R"(","cookies":["session=v"]})", false,
       true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ShellHome home;
    if (row.session) write_session(home, *row.session);
    HostedSite site(home, hosted_page(""));
    // A failed sync destroys the agent window; without a tray the last window going away would end
    // the shell, so those rows open the chat from the setup window, which stays.
    if (row.error_dialog) {
      home.write_site(
          onboarding_page("await report('open_chat ' + await outcome(window.__ORVANE_ONBOARDING__.openChat()));"));
    }
    Running shell(testing::desktop_exe(), {row.error_dialog ? "launch-onboarding" : "launch-agent"}, home,
                  scripted(home));
    ASSERT_TRUE(wait_until([&] { return home.log_count("installer create-chat-session") >= 1; }, 20s));
    if (row.onboarding) {
      EXPECT_TRUE(wait_until([&] { return windows_titled(kOnboardingTitle) == 1; }, 20s)) << home.log_text();
    }
    if (row.error_dialog) {
      EXPECT_TRUE(wait_until([&] { return windows_titled("Orvane") == 1; }, 20s));
    }
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(windows_titled("Tovin"), 0u);
    EXPECT_EQ(windows_titled(kOnboardingTitle), row.onboarding || row.error_dialog ? 1u : 0u);
    EXPECT_EQ(windows_titled("Orvane"), row.error_dialog ? 1u : 0u);
    EXPECT_EQ(site.log_count("GET /dashboard/agents"), 0u) << site.log_text();
    EXPECT_FALSE(shell.wait(0ms).has_value()) << shell.err();
    shell.kill();
  }
}

TEST(SessionE2E, ToolSignInChangingUnderEveryAttemptFailsTheFetch) {
  ShellHome home;
  sign_in_tool(home, kUser);
  HostedSite site(home, hosted_page(""));
  Running shell(testing::desktop_exe(), {"launch-agent"}, home,
                {{"STANDIN_CLI_SESSION_TOUCH", home.path(".orvane/credentials.json").string()}});
  // Three runs of the tool, each answer dropped; the fetch fails, nothing was trusted: sign-in.
  ASSERT_TRUE(wait_until([&] { return windows_titled(kOnboardingTitle) == 1; }, 30s)) << home.log_text();
  EXPECT_GE(home.log_count("installer create-chat-session"), 3u);
  EXPECT_EQ(site.log_count("GET /dashboard/agents"), 0u);
  shell.kill();
}

TEST(SessionE2E, ChangedCredentialsResyncAlsoWhileASyncRuns) {
  ShellHome home;
  sign_in_tool(home, kUser);
  HostedSite site(home, hosted_page(""));
  Running shell(testing::desktop_exe(), {"launch-agent"}, home, {{"STANDIN_CLI_SESSION_DELAY_MS", "1500"}});
  ASSERT_TRUE(wait_until([&] { return home.log_count("installer create-chat-session") == 1; }, 20s));
  // While the first sync waits for the tool, the tool signs in as another user.
  const std::string other = "0b1c2d3e-4f5a-4b6c-8d7e-9f0a1b2c3d4e";
  sign_in_tool(home, other);
  // The first answer is outdated (dropped); the change is retried until a sync starts; the second
  // sync signs the window in as the new user.
  ASSERT_TRUE(
      wait_until([&] { return site.log_count("cookie=sb-standin-auth-token=signed-in-as-" + other) >= 1; }, 30s))
      << home.log_text() << site.log_text();
  EXPECT_EQ(site.log_count("cookie=" + kCookie), 0u) << site.log_text();
  ASSERT_TRUE(wait_until([&] { return windows_titled("Tovin") == 1; }, 10s));
  // The change seen while the first sync ran starts one more sync once it has ended: two runs of
  // the first sync, one of the retried one. Let that one finish before the next change.
  ASSERT_TRUE(wait_until([&] { return home.log_count("answered") >= 3; }, 20s)) << home.log_text();
  std::this_thread::sleep_for(1s);
  std::size_t runs = home.log_count("installer create-chat-session");
  EXPECT_EQ(runs, 3u) << home.log_text();
  // The tool signs out: the change starts a sync, which clears the chat and opens setup.
  sign_out_tool(home);
  ASSERT_TRUE(wait_until([&] { return windows_titled(kOnboardingTitle) == 1; }, 20s)) << home.log_text();
  EXPECT_EQ(home.log_count("installer create-chat-session"), runs + 1);
  EXPECT_EQ(windows_titled("Tovin"), 0u);
  // A sign-in from setup brings the chat back.
  sign_in_tool(home, kUser);
  ASSERT_TRUE(wait_until([&] { return site.log_count("cookie=" + kCookie) >= 1; }, 20s)) << site.log_text();
  ASSERT_TRUE(wait_until([&] { return windows_titled("Tovin") == 1; }, 10s));
  shell.kill();
}

stdfs::path receipt_path(const ShellHome& home) { return home.path(".local/share/orvane/install-receipt.json"); }

void rewrite_receipt(const ShellHome& home, const std::string& key, const std::string& value) {
  auto receipt = nlohmann::ordered_json::parse(testing::read_text(receipt_path(home)));
  receipt[key] = value;
  stdfs::path side = home.path("receipt.tmp");
  testing::write_text(side, receipt.dump(2) + "\n", 0600);
  stdfs::rename(side, receipt_path(home));
}

TEST(MonitorE2E, ANewInstallationEndsTheShellOtherChangesDoNot) {
  ShellHome home;
  Running shell(testing::desktop_exe(), {"launch-onboarding"}, home);
  ASSERT_TRUE(wait_until([&] { return windows_titled(kOnboardingTitle) == 1; }, 30s));
  std::string original = testing::read_text(receipt_path(home));

  rewrite_receipt(home, "installedAt", "2027-01-01T00:00:00Z");
  std::this_thread::sleep_for(750ms);
  EXPECT_FALSE(shell.wait(0ms).has_value());
  stdfs::remove(receipt_path(home));
  std::this_thread::sleep_for(750ms);
  EXPECT_FALSE(shell.wait(0ms).has_value());
  testing::write_text(receipt_path(home), "{ not json", 0600);
  std::this_thread::sleep_for(750ms);
  EXPECT_FALSE(shell.wait(0ms).has_value());

  testing::write_text(receipt_path(home), original, 0600);
  rewrite_receipt(home, "desktopVersion", "9.9.9");
  auto changed = std::chrono::steady_clock::now();
  auto status = shell.wait(5s);
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - changed);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << shell.err();
  EXPECT_LT(elapsed.count(), 600) << "noticed after " << elapsed.count() << " ms";
  // The sidecar was killed at exit.
  auto pid = home.sidecar_pid();
  ASSERT_TRUE(pid);
  EXPECT_TRUE(wait_until([&] { return !process_alive(*pid); }, 5s));
}

TEST(MonitorE2E, AStoppedSidecarClosesItsWindow) {
  auto port = testing::report_port();
  ASSERT_TRUE(port);
  for (int code : {0, 1}) {
    SCOPED_TRACE(code);
    testing::TlsServer reports(*port);
    ShellHome home;
    sign_in_tool(home, kUser);
    HostedSite site(home, hosted_page(""));
    // The setup page opens the chat (so that a window stays when setup closes), then the sidecar
    // ends with `code`.
    home.write_site(
        onboarding_page("await report('open_chat ' + await outcome(window.__ORVANE_ONBOARDING__.openChat()));"
                        "await new Promise((r) => setTimeout(r, 3000));"
                        "await fetch('/exit', { method: 'POST', body: '" +
                        std::to_string(code) + "' });"));
    Running shell(testing::desktop_exe(), {"launch-onboarding"}, home, {}, {"ORVANE_DISABLE_FAILURE_REPORTING"});
    ASSERT_TRUE(wait_until([&] { return windows_titled("Tovin") == 1; }, 30s)) << home.log_text();
    ASSERT_TRUE(wait_until([&] { return home.log_count("exit " + std::to_string(code)) == 1; }, 20s))
        << home.log_text();
    ASSERT_TRUE(wait_until([&] { return windows_titled(kOnboardingTitle) == 0; }, 10s));
    if (code == 0) {
      std::this_thread::sleep_for(2s);
      EXPECT_EQ(windows_titled("Orvane"), 0u);
    } else {
      EXPECT_TRUE(wait_until([&] { return windows_titled("Orvane") == 1; }, 20s));
      std::this_thread::sleep_for(1s);
    }
    std::size_t sidecar_reports = 0;
    for (const auto& sent : reports.requests()) {
      auto body = nlohmann::json::parse(sent.body);
      if (body["failureCode"] == "onboarding-sidecar-failed") {
        ++sidecar_reports;
        EXPECT_EQ(body["stage"], "onboarding");
      }
    }
    EXPECT_EQ(sidecar_reports, code == 0 ? 0u : 1u);
    EXPECT_EQ(windows_titled("Orvane"), code == 0 ? 0u : 1u);
    EXPECT_EQ(windows_titled("Tovin"), 1u);
    EXPECT_FALSE(shell.wait(0ms).has_value());
    shell.kill();
  }
}

}  // namespace
}  // namespace orvane::e2e
