// The shell run inside the test driver (tests/e2e/driver): calls from the placeholder page, views
// requested a second time, and the placeholder window as the user sees it.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <sstream>

#include "e2e_support.hpp"
#include "hosted_site.hpp"
#include "tray_bus.hpp"

namespace orvane::e2e {
namespace {

struct Driven {
  std::optional<int> status;
  std::vector<std::string> reports;
  std::map<std::string, std::string> checks;
  std::string out;
  std::string err;

  bool reported(const std::string& line) const {
    return std::find(reports.begin(), reports.end(), line) != reports.end();
  }
};

// The sizes of the window icon the window manager is given, smallest first. The 256-pixel one fits
// in the property only where the X connection takes big requests.
bool desktop_icon_sizes(const std::string& sizes) {
  const std::string up_to_128 = "16x16,32x32,48x48,64x64,128x128";
  return sizes == up_to_128 || sizes == up_to_128 + ",256x256";
}

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The status of a run whose file systems could not be mounted (drive's `noexec`).
constexpr int kNotMounted = 97;

// Runs the driver; with `noexec`, in a mount namespace of its own where each of those directories
// is an empty file system mounted noexec (kNotMounted when that cannot be done).
Driven drive(const std::string& scenario, const ShellHome& home, const std::string& artifact = "",
             const std::map<std::string, std::string>& extra = {}, const std::vector<std::string>& noexec = {}) {
  std::string program = ORVANE_E2E_DRIVER;
  std::vector<std::string> arguments = {scenario, artifact};
  if (!noexec.empty()) {
    arguments = {"-m", "sh", "-c",
                 "for d; do [ \"$d\" = -- ] && break; mount -t tmpfs -o noexec,nosuid,nodev,mode=0700 noexec \"$d\""
                 " || exit " +
                     std::to_string(kNotMounted) + "; shift; done; shift; exec \"$@\"",
                 "sh"};
    arguments.insert(arguments.end(), noexec.begin(), noexec.end());
    arguments.insert(arguments.end(), {"--", program, scenario, artifact});
    program = "/usr/bin/unshare";
  }
  Running driver(program, arguments, home, extra);
  Driven driven;
  driven.status = driver.wait(90s);
  driven.out = driver.out();
  driven.err = driver.err();
  std::istringstream lines(driven.out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.starts_with("REPORT ")) driven.reports.push_back(line.substr(7));
    if (line.starts_with("CHECK ")) {
      auto space = line.find(' ', 6);
      driven.checks[line.substr(6, space - 6)] = space == std::string::npos ? "" : line.substr(space + 1);
    }
  }
  return driven;
}

// The answers to the cookie operations come from the network process after the windows are gone;
// the exit keeps what answers them until they have come, and the run ends with 0. Run a few times:
// how many are still unanswered at the end differs from run to run.
TEST(DriverE2E, CookieOperationsUnansweredAtTheExitEndTheRunCleanly) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ShellHome home;
    Driven d = drive("cookies_at_exit", home);
    ASSERT_TRUE(d.status.has_value());
    EXPECT_EQ(*d.status, 0) << d.err;
    EXPECT_NE(d.out.find("EXIT 0\n"), std::string::npos) << d.out;
  }
}

TEST(DriverE2E, PlaceholderPageCallsAreRefusedBeforeAnyBodyRuns) {
  ShellHome home;
  Driven d = drive("placeholder", home);
  ASSERT_EQ(d.status, 0) << d.out << d.err;
  EXPECT_NE(d.out.find("EXIT 0"), std::string::npos) << d.out;
  EXPECT_EQ(d.checks["agent_url"], "orvane://localhost/index.html");

  const std::string page = " at orvane://localhost/index.html: no capability grants it";
  EXPECT_TRUE(d.reported("bare open_chat rejected webview: desktop_open_chat not allowed on window agent" + page))
      << d.out;
  EXPECT_TRUE(d.reported("bare sign_out rejected webview: desktop_sign_out not allowed on window agent" + page))
      << d.out;
  EXPECT_TRUE(d.reported("bare local_tool rejected webview: desktop_local_tool not allowed on window agent" + page))
      << d.out;
  EXPECT_TRUE(d.reported("bare unknown rejected webview: command desktop_unknown not found")) << d.out;

  // The app-local origin serves the embedded page and nothing else.
  EXPECT_TRUE(d.reported("fetch /index.html 200 454")) << d.out;
  EXPECT_TRUE(d.reported("fetch / 200 454")) << d.out;
  EXPECT_TRUE(d.reported("fetch /index.html?x=1 200 454")) << d.out;
  EXPECT_TRUE(d.reported("fetch /missing.html 404 0")) << d.out;
  EXPECT_TRUE(d.reported("page title=Orvane text=Connecting to Tovin\u2026 bridge=object members=execute,signOut"))
      << d.out;

  // With a grant the shell never makes, the bodies run and check the window themselves.
  EXPECT_TRUE(d.reported("granted open_chat rejected setup-window-required")) << d.out;
  EXPECT_TRUE(d.reported("granted sign_out rejected desktop-sign-out-unavailable")) << d.out;
  EXPECT_TRUE(d.reported("granted local_tool rejected Local tools are available only in the hosted Tovin window"))
      << d.out;
  EXPECT_TRUE(d.reported("granted unknown rejected webview: command desktop_unknown not found")) << d.out;
  // Hidden: the window manager does not list it.
  EXPECT_EQ(d.checks["windows"].find("Tovin"), std::string::npos) << d.checks["windows"];
  // Cookies set through the window are read back by another thread, and deleted.
  EXPECT_EQ(d.checks["cookies_after_set"], "sb-test-auth-token=v1;secure;httponly ");
  EXPECT_EQ(d.checks["cookies_after_delete"], "0");
  EXPECT_EQ(d.checks["cookies_on_ui_thread"], "cookies are read from another thread than the UI thread");
}

TEST(DriverE2E, DialogsAndTheFolderPickerAnsweredAsAUserWould) {
  ShellHome home;
  stdfs::path folder = home.path("chosen folder");
  stdfs::create_directories(folder);
  // The picker opens on the folder it was started in, where a typed location works.
  testing::RunOptions options;
  options.env = {{"HOME", home.home().string()}, {"GSETTINGS_BACKEND", "keyfile"}, {"XDG_CONFIG_HOME", std::nullopt}};
  auto settings =
      testing::run("/usr/bin/gsettings", {"set", "org.gtk.Settings.FileChooser", "startup-mode", "cwd"}, options);
  ASSERT_EQ(settings.status, 0) << settings.err;
  Driven d = drive("dialogs", home, folder.string(), {{"GSETTINGS_BACKEND", "keyfile"}});
  ASSERT_EQ(d.status, 0) << d.out << d.err;
  EXPECT_EQ(d.checks["ask_yes"], "yes");
  EXPECT_EQ(d.checks["ask_no"], "no");
  EXPECT_EQ(d.checks["ask_escape"], "closed");
  EXPECT_EQ(d.checks["ask_on_ui_thread"], "a dialog is waited for on another thread than the UI thread");
  EXPECT_EQ(d.checks["picked"], folder.string());
  EXPECT_EQ(d.checks["picker_escape"], "cancelled");
  EXPECT_EQ(d.checks["error_dialog"], "shown");
}

TEST(DriverE2E, ASecondRequestOnlyReshowsTheOnboardingWindow) {
  ShellHome home;
  Driven d = drive("onboarding", home);
  ASSERT_EQ(d.status, 0) << d.out << d.err;
  EXPECT_EQ(d.checks["second_onboarding"], "ok");
  EXPECT_EQ(d.checks["sidecar_starts"], "1");
  EXPECT_EQ(d.checks["settings_with_sheet_hidden"], "ok");
  EXPECT_EQ(d.checks["settings_with_sheet_shown"], "ok");
  // The sheet script clicks the toggle only while the sheet is hidden.
  EXPECT_EQ(d.checks["toggles"], "1");
  EXPECT_EQ(d.checks["sidecar_starts_after_settings"], "1");
  EXPECT_EQ(home.log_count("report toggle sheet-hidden=false"), 1u) << home.log_text();
  // openChat builds the agent window, hidden on its placeholder page; a second call re-uses it.
  EXPECT_EQ(d.checks["agent_before"], "absent");
  EXPECT_EQ(d.checks["agent_after"], "orvane://localhost/index.html");
  EXPECT_EQ(home.log_count("report openChat resolved null"), 2u) << home.log_text();
  std::string windows = d.checks["windows"];
  EXPECT_NE(windows.find("Set up Orvane"), std::string::npos) << windows;
  EXPECT_EQ(windows.find("Set up Orvane"), windows.rfind("Set up Orvane")) << windows;
  EXPECT_EQ(windows.find("Tovin"), std::string::npos) << windows;
  EXPECT_TRUE(desktop_icon_sizes(d.checks["icons"])) << d.checks["icons"];
  // The exit kills and reaps the sidecar.
  auto pid = home.sidecar_pid();
  ASSERT_TRUE(pid);
  EXPECT_TRUE(wait_until([&] { return !process_alive(*pid); }, 5s));
}

TEST(DriverE2E, UpdateDialogsAnnounceEachVersionOnceUnlessTheUserAsks) {
  ShellHome home;
  Driven d = drive("updates", home, "",
                   {{"STANDIN_CLI_UPDATE_FILE", home.path("update.json").string()},
                    {"ORVANE_TOKEN", "token-1"},
                    {"ORVANE_BASE_URL", "https://base.example"}});
  ASSERT_EQ(d.status, 0) << d.out << d.err;
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"periodic_new", "1"},         {"periodic_same", "0"},      {"interactive_same", "1"},
      {"periodic_other", "1"},       {"periodic_back", "1"},      {"interactive_none", "1"},
      {"periodic_none", "0"},        {"interactive_failed", "1"}, {"periodic_failed", "0"},
      {"tray_during_periodic", "0"}, {"tool_calls", "10"},        {"open_settings", "settings shown"},
      {"dialogs_after_answer", "0"},
  };
  for (const auto& [name, value] : expected) EXPECT_EQ(d.checks[name], value) << name << "\n" << d.out;
  EXPECT_EQ(d.checks.count("update_dialog"), 0u) << d.out;
  // The tool is run with the shell's environment kept and its own path added.
  EXPECT_EQ(
      home.log_count("update-env ORVANE_TOKEN=token-1 ORVANE_BASE_URL=https://base.example ORVANE_NATIVE_CLI_PATH=" +
                     testing::standin("orvane-cli").string() + "\n"),
      11u)
      << home.log_text();
}

TEST(DriverE2E, TrayEntriesOpenTheViewsAndTheLastWindowGoingAwayKeepsTheShell) {
  ShellHome home;
  StandinWatcher watcher(home.path("watcher.log"));
  ASSERT_TRUE(watcher.ready());
  Driven d = drive("tray", home, "", {{"E2E_WATCHER_LOG", home.path("watcher.log").string()}});
  ASSERT_EQ(d.status, 0) << d.out << d.err;
  EXPECT_EQ(d.checks["tray_available"], "yes");
  EXPECT_EQ(d.checks["agent_before"], "absent");
  EXPECT_EQ(d.checks["agent_after"], "present");
  EXPECT_EQ(d.checks["onboarding_after"], "present");
  EXPECT_EQ(d.checks["after_last_window"], "running");
  EXPECT_EQ(d.checks.count("choose_quit"), 0u) << d.out;
  // "Quit Orvane" ends the loop with code 0.
  EXPECT_NE(d.out.find("EXIT 0"), std::string::npos) << d.out;
}

struct Picture {
  int width = 0;
  int height = 0;
  double background = 0;                             // luminance 0..255
  int left = -1, top = -1, right = -1, bottom = -1;  // box of the pixels that differ from the background
};

Picture analyse(const stdfs::path& png) {
  Picture picture;
  GError* failure = nullptr;
  GdkPixbuf* image = gdk_pixbuf_new_from_file(png.c_str(), &failure);
  if (image == nullptr) {
    ADD_FAILURE() << png << ": " << failure->message;
    g_error_free(failure);
    return picture;
  }
  picture.width = gdk_pixbuf_get_width(image);
  picture.height = gdk_pixbuf_get_height(image);
  int stride = gdk_pixbuf_get_rowstride(image);
  int channels = gdk_pixbuf_get_n_channels(image);
  const guchar* pixels = gdk_pixbuf_read_pixels(image);
  auto luminance = [&](int x, int y) {
    const guchar* p = pixels + static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * channels;
    return 0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2];
  };
  picture.background = luminance(picture.width / 10, picture.height / 10);
  for (int y = 0; y < picture.height; ++y) {
    for (int x = 0; x < picture.width; ++x) {
      if (std::abs(luminance(x, y) - picture.background) < 60) continue;
      if (picture.left < 0 || x < picture.left) picture.left = x;
      if (x > picture.right) picture.right = x;
      if (picture.top < 0) picture.top = y;
      picture.bottom = y;
    }
  }
  g_object_unref(image);
  return picture;
}

void expect_centred_text(const Picture& picture) {
  ASSERT_GT(picture.right, picture.left) << "no text in the picture";
  double centre_x = (picture.left + picture.right) / 2.0;
  double centre_y = (picture.top + picture.bottom) / 2.0;
  EXPECT_NEAR(centre_x, picture.width / 2.0, picture.width * 0.02);
  EXPECT_NEAR(centre_y, picture.height / 2.0, picture.height * 0.02);
  // One short line of text, not a page full of content.
  EXPECT_LT(picture.right - picture.left, picture.width / 3);
  EXPECT_LT(picture.bottom - picture.top, 40);
}

TEST(DriverE2E, PlaceholderWindowShowsItsLineCentredInLightAndDarkSchemes) {
  for (bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    ShellHome home;
    stdfs::path shot = artifacts_dir() / (dark ? "placeholder-dark.png" : "placeholder-light.png");
    stdfs::remove(shot);
    std::map<std::string, std::string> env;
    if (dark) env["GTK_THEME"] = "Adwaita:dark";
    Driven d = drive("screenshot", home, shot.string(), env);
    // Closing the window (the window manager's close request) ends the application with code 0.
    ASSERT_EQ(d.status, 0) << d.out << d.err;
    EXPECT_NE(d.out.find("EXIT 0"), std::string::npos) << d.out;
    ASSERT_EQ(d.checks["screenshot"], "saved") << d.out;
    Picture picture = analyse(shot);
    EXPECT_EQ(picture.width, 1040);
    EXPECT_EQ(picture.height, 760);
    if (dark) {
      EXPECT_LT(picture.background, 80);
    } else {
      EXPECT_GT(picture.background, 200);
    }
    expect_centred_text(picture);
    // The window manager has the logo at the sizes desktops show.
    EXPECT_TRUE(desktop_icon_sizes(d.checks["icons"])) << d.checks["icons"];
  }
}

TEST(DriverE2E, FramesOfAnotherOriginLoadInPlaceWhileTheTopFrameHandsThatOriginToTheOpener) {
  ShellHome home;
  sign_in_tool(home, kUser);
  const std::string frame_origin = "https://127.0.0.1:47622";
  // Beside the frame of another origin: two frames of that origin, sandboxed to scripts, that send
  // themselves to another program's scheme and to a file; and frames whose documents come without
  // a request of their own, each of which tells the agent site that it ran.
  HostedSite site(home, hosted_page(R"js(
const add = (set) => { const f = document.createElement('iframe'); set(f); document.body.appendChild(f); return f; };
const rendered = (kind) => '<script>fetch("https://127.0.0.1:47621/report", {method: "POST", body: "' + kind +
                           ' rendered"})</scr' + 'ipt>';
add((f) => { f.src = ')js" + frame_origin +
                                    R"js(/embedded'; });
add((f) => { f.sandbox = 'allow-scripts'; f.src = ')js" +
                                    frame_origin + R"js(/external?to=claude://frame-x'; });
add((f) => { f.sandbox = 'allow-scripts'; f.src = ')js" +
                                    frame_origin + R"js(/external?to=file:///etc/hostname'; });
add((f) => { f.srcdoc = rendered('srcdoc'); });
add((f) => { f.src = 'data:text/html,' + encodeURIComponent(rendered('data')); });
add((f) => { f.src = URL.createObjectURL(new Blob([rendered('blob')], {type: 'text/html'})); });
const blank = add((f) => { f.src = 'about:blank'; });
setTimeout(() => {
  blank.contentDocument.body.innerHTML = '<p id="written">written</p>';
  report('about-blank rendered ' + blank.contentDocument.getElementById('written').textContent);
}, 1000);
)js"));
  HostedSite frame_site(home, R"html(<!doctype html><html><body>embedded<script>
fetch('/report', { method: 'POST',
                   body: 'frame-page ' + (window.top === window ? 'top ' : 'frame ') + location.pathname })
  .finally(() => { if (location.pathname === '/external') location.href = new URLSearchParams(location.search).get('to'); });
</script></body></html>)html",
                        47622, "frame-site");
  Driven d = drive("frames", home, "",
                   {{"E2E_FRAME_ORIGIN", frame_origin},
                    {"E2E_SITE_LOG", site.log_path().string()},
                    {"E2E_FRAME_SITE_LOG", frame_site.log_path().string()}});
  ASSERT_EQ(d.status, 0) << d.out << d.err;
  EXPECT_EQ(d.checks["frame_loaded"], "yes") << frame_site.log_text();
  EXPECT_EQ(frame_site.log_count("report frame-page frame /external"), 2u) << frame_site.log_text();
  // Nothing was handed to the opener for the frames, those that went to another program's scheme
  // or to a file included.
  EXPECT_EQ(d.checks["frame_opened"], "-");
  for (const char* kind : {"srcdoc", "data", "blob", "about-blank"}) {
    EXPECT_EQ(site.log_count(std::string("report ") + kind + " rendered"), 1u) << kind << "\n" << site.log_text();
  }
  EXPECT_EQ(d.checks["top_opened"], frame_origin + "/top");
  EXPECT_EQ(d.checks["top_url"], "https://127.0.0.1:47621/dashboard/agents");
  EXPECT_EQ(d.checks["page_kept"], "yes") << site.log_text();
  EXPECT_EQ(frame_site.log_count("report frame-page top"), 0u) << frame_site.log_text();
  // The top frame's navigation to the frame's origin was not requested there.
  EXPECT_EQ(frame_site.log_count("GET /top"), 0u) << frame_site.log_text();
}

// Top-frame navigations to another origin in each window: decided before any request leaves, so
// the other site's servers see nothing, and the opener gets the first URL that leaves the origin.
TEST(DriverE2E, TopFrameNavigationsLeavingTheOriginSendNothingAndGoToTheOpener) {
  const std::string foreign = "https://127.0.0.1:47622";
  // A plain-http URL of another host: the engine sends such requests without the fetch metadata
  // headers it gives loopback and https ones.
  const std::string plain = "http://[::ffff:127.0.0.1]:47623";
  for (const std::string window : {"agent", "onboarding"}) {
    SCOPED_TRACE(window);
    ShellHome home;
    sign_in_tool(home, kUser);
    HostedSite site(home, hosted_page(""));
    HostedSite foreign_site(home, "<p>foreign</p>", 47622, "foreign");
    HostedSite plain_site(home, "<p>plain</p>", 47623, "plain", true);
    Driven d = drive("leaving", home, "", {{"E2E_WINDOW", window}, {"E2E_FOREIGN", foreign}, {"E2E_PLAIN", plain}});
    ASSERT_EQ(d.status, 0) << d.out << d.err;
    const std::string start = d.checks["loaded"];
    ASSERT_TRUE(start.starts_with(window == "agent" ? "https://127.0.0.1:47621/" : "http://127.0.0.1:")) << d.out;
    const std::string origin = start.substr(0, start.find('/', 8));
    const std::map<std::string, std::string> expected = {
        {"nav_link", start + " opened=" + foreign + "/link"},
        {"nav_form_post", start + " opened=" + foreign + "/form"},
        {"nav_script", start + " opened=" + foreign + "/script"},
        // The hop that leaves the origin, not where the chain would have gone next.
        {"nav_redirect", start + " opened=" + foreign + "/hop?to=https%3A%2F%2F127.0.0.1%3A47622%2Fend"},
        {"nav_plain_http", start + " opened=http://[::ffff:7f00:1]:47623/plain"},
        {"nav_redirect_plain_http", start + " opened=http://[::ffff:7f00:1]:47623/hop"},
        // Within the origin a form POST goes on as a POST, body and all.
        {"same_origin_post", origin + "/report opened=-"},
    };
    for (const auto& [name, value] : expected) EXPECT_EQ(d.checks[name], value) << name << "\n" << d.out;
    EXPECT_EQ(foreign_site.log_text(), "");
    EXPECT_EQ(plain_site.log_text(), "");
    if (window == "agent") {
      EXPECT_EQ(site.log_count("GET /hop"), 2u) << site.log_text();
      EXPECT_EQ(site.log_count("report kept=post"), 1u) << site.log_text();
    } else {
      EXPECT_EQ(home.log_count("GET /hop"), 2u) << home.log_text();
      EXPECT_EQ(home.log_count("report kept=post"), 1u) << home.log_text();
    }
  }
}

// Where the engine cannot map the navigation guard (the runtime and the cache directory on file
// systems mounted noexec), the UI process refuses what the guard would have: no request leaves for
// another origin, the page stays, a link the user clicks still goes to the opener, and one line on
// standard error says how the shell runs.
TEST(DriverE2E, WithoutTheNavigationGuardNavigationsLeavingTheOriginAreRefusedInTheUiProcess) {
  const std::string foreign = "https://127.0.0.1:47622";
  const std::string plain = "http://[::ffff:127.0.0.1]:47623";
  for (const std::string window : {"agent", "onboarding"}) {
    SCOPED_TRACE(window);
    ShellHome home;
    sign_in_tool(home, kUser);
    HostedSite site(home, hosted_page(""));
    HostedSite foreign_site(home, "<p>foreign</p>", 47622, "foreign");
    HostedSite plain_site(home, "<p>plain</p>", 47623, "plain", true);
    const stdfs::path runtime = home.path("runtime");
    const stdfs::path cache = home.path(".cache");
    stdfs::create_directories(runtime);
    stdfs::create_directories(cache);
    Driven d = drive(
        "unguarded", home, "",
        {{"E2E_WINDOW", window}, {"E2E_FOREIGN", foreign}, {"E2E_PLAIN", plain}, {"XDG_RUNTIME_DIR", runtime.string()}},
        {runtime.string(), cache.string()});
    if (d.status == kNotMounted) GTEST_SKIP() << "a noexec file system cannot be mounted here: " << d.err;
    ASSERT_EQ(d.status, 0) << d.out << d.err;
    const std::string start = d.checks["loaded"];
    ASSERT_TRUE(start.starts_with(window == "agent" ? "https://127.0.0.1:47621/" : "http://127.0.0.1:")) << d.out;
    const std::string origin = start.substr(0, start.find('/', 8));
    const std::map<std::string, std::string> expected = {
        // What the page does on its own is only cancelled.
        {"nav_link", start + " opened=-"},
        {"nav_form_get", start + " opened=-"},
        {"nav_plain_http", start + " opened=-"},
        {"nav_redirect", start + " opened=-"},
        // What the user does goes to the opener.
        {"nav_clicked", start + " opened=" + foreign + "/clicked"},
        {"same_origin_post", origin + "/report opened=-"},
    };
    for (const auto& [name, value] : expected) EXPECT_EQ(d.checks[name], value) << name << "\n" << d.out;
    EXPECT_EQ(foreign_site.log_text(), "");
    EXPECT_EQ(plain_site.log_text(), "");
    const std::string page_log = window == "agent" ? site.log_text() : home.log_text();
    auto count = [&](const std::string& needle) { return count_of(page_log, needle); };
    // The page kept its state through the refusals, and the redirect's first hop was its own.
    EXPECT_EQ(count("report still kept"), 1u) << page_log;
    EXPECT_EQ(count("GET /hop"), 1u) << page_log;
    EXPECT_EQ(count("report kept=post"), 1u) << page_log;
    // Beside what the engine itself may say of the module it could not map.
    const std::string line = "the navigation guard could not be loaded: navigations are decided in the UI process\n";
    EXPECT_EQ(count_of(d.err, line), 1u) << d.err;
  }
}

TEST(DriverE2E, SessionCookiesNavigationAndATrustedSessionInTheRealWindow) {
  ShellHome home;
  sign_in_tool(home, kUser);
  HostedSite site(home, hosted_page(""));
  Driven d = drive("session", home);
  ASSERT_EQ(d.status, 0) << d.out << d.err;
  const std::string o = "https://127.0.0.1:47621";
  const std::string agent = o + "/dashboard/agents";
  const std::string signed_in = "sb-standin-auth-token=signed-in-as-" + kUser + "[127.0.0.1,/,secure,httponly]";
  const std::string theme = "theme=dark[127.0.0.1,/]";
  const std::string parts = "sb-p-auth-token.0=a[127.0.0.1,/,secure],sb-p-auth-token.1=b[127.0.0.1,/,secure],";
  const std::map<std::string, std::string> expected = {
      {"loaded", "yes"},
      // A failed fetch with the known user's cookie in place: trusted, shown again, no sign-in.
      {"trusted_sync_started", "yes"},
      {"second_request", "refused"},
      {"trusted_reveal", "shown"},
      {"trusted_onboarding", "0"},
      // The auth cookie rules, read back from the window's store.
      {"before", parts + signed_in + "," + theme},
      {"33_cookies", "agent-session-failed " + parts + signed_in + "," + theme},
      {"32_cookies", "ok 32 replaced theme"},
      {"max_age_0_beside", "ok sb-q-auth-token=kept[127.0.0.1,/,secure]," + theme},
      {"rewritten", "ok sb-p-auth-token=v[127.0.0.1,/,secure,httponly]," + theme},
      {"not_auth", "agent-session-failed sb-p-auth-token=v[127.0.0.1,/,secure,httponly]," + theme},
      {"empty_session", "ok " + theme},
      // Real navigations of the agent page.
      {"nav_same_origin", agent + "?tab=2 opened=-"},
      {"nav_other_host", agent + " opened=https://elsewhere.example/login"},
      {"nav_custom_scheme", agent + " opened=codex://task/1"},
      {"nav_preview_feedback", agent + " opened=-"},
      {"nav_about_blank", agent + " opened=-"},
      {"nav_data", agent + " opened=-"},
      {"nav_file", agent + " opened=-"},
      {"nav_placeholder_query", agent + " opened=-"},
      // New-window requests of the agent window: only http and https reach the opener.
      {"new_windows", "https://elsewhere.example/new," + agent},
      {"window_count_same", "yes"},
      // A sign-in page of the agent origin: cancelled, and the shared sign-in instead.
      {"nav_sign_in", agent + " opened=-"},
      {"sign_in_agent", "hidden"},
      {"sign_in_onboarding", "shown"},
      {"sign_in_account", "none"},
      {"sign_in_cookies", theme},
  };
  for (const auto& [name, value] : expected) EXPECT_EQ(d.checks[name], value) << name;
  // The sign-in page itself was never requested.
  EXPECT_EQ(site.log_count("GET /fr/login"), 0u) << site.log_text();
  EXPECT_TRUE(d.checks["max_age_0_alone"].starts_with("agent-session-failed sb-p-auth-token.0=v0"))
      << d.checks["max_age_0_alone"];
}

}  // namespace
}  // namespace orvane::e2e
