// The tray end to end: a stand-in status-notifier watcher on the test's bus stands for the desktop's
// tray host; the item and its menu are read and chosen over the bus as a host does.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "e2e_support.hpp"
#include "tray_bus.hpp"

namespace orvane::e2e {
namespace {

const std::string kOnboardingTitle = "Set up Orvane";
const std::string kUpdateTitle = "Orvane Desktop App";
constexpr std::string_view kNoUpdateReport = R"({"success":true,"desktop":{"status":"current"}})";

// Takes the first registration, or returns nothing after 20 seconds. The registered argument is
// used as the object path, which fits an item that registers with a path and not with a bus name.
std::optional<TrayItem> wait_for_item(const StandinWatcher& watcher) {
  std::optional<TrayItem> item;
  wait_until(
      [&] {
        auto found = watcher.registrations();
        if (!found.empty()) item = TrayItem{found[0].first, found[0].second};
        return item.has_value();
      },
      20s);
  return item;
}

// Escape goes to whatever window has the focus, so the dialog is activated first and given a
// moment to receive it. Failures of both commands are ignored; the caller checks that the dialog
// has gone. The title must not contain a single quote, as it is quoted that way for the command
// line.
void dismiss_dialog(const std::string& title) {
  (void)std::system(("wmctrl -a '" + title + "'").c_str());
  std::this_thread::sleep_for(300ms);
  (void)std::system("xdotool key --clearmodifiers Escape");
}

TEST(TrayE2E, MenuReadOverTheBusAndWhatItsEntriesDo) {
  ShellHome home;
  stdfs::path update = home.path("update.json");
  // The check at start takes a while, so that a tray check falls into it.
  testing::write_text(update, "sleep 4000\n" + std::string(kNoUpdateReport));
  // The watcher has to be ready before the shell starts, since a shell that finds none on the bus
  // runs without a tray.
  StandinWatcher watcher(home.path("watcher.log"));
  ASSERT_TRUE(watcher.ready());
  Running shell(testing::desktop_exe(), {}, home, {{"STANDIN_CLI_UPDATE_FILE", update.string()}});
  auto item = wait_for_item(watcher);
  ASSERT_TRUE(item) << shell.err();
  EXPECT_EQ(watcher.registrations().size(), 1u);

  auto properties = item_properties(*item);
  EXPECT_EQ(properties["Id"], "orvane");
  EXPECT_EQ(properties["Status"], "Active");
  EXPECT_EQ(properties["IconAccessibleDesc"], "Orvane Desktop App");
  // The icon: the application's 512 x 512 RGBA logo, in a directory only this user can read.
  stdfs::path icon = stdfs::path(properties["IconThemePath"]) / (properties["IconName"] + ".png");
  struct stat directory {};
  ASSERT_EQ(::stat(properties["IconThemePath"].c_str(), &directory), 0) << properties["IconThemePath"];
  // The mask drops the file type and keeps the permission bits: 040700 becomes 0700.
  EXPECT_EQ(directory.st_mode & 0777, 0700u);
  GdkPixbuf* picture = gdk_pixbuf_new_from_file(icon.c_str(), nullptr);
  // Loading returns null for a missing or unreadable picture, so this must be fatal before its
  // size is read.
  ASSERT_NE(picture, nullptr) << icon;
  EXPECT_EQ(gdk_pixbuf_get_width(picture), 512);
  EXPECT_EQ(gdk_pixbuf_get_height(picture), 512);
  EXPECT_TRUE(gdk_pixbuf_get_has_alpha(picture));
  g_object_unref(picture);

  struct Expected {
    std::string label;
    bool enabled;
    bool separator;
  };
  // The order is part of the check. The separator has no label and still counts as enabled, while
  // the version line is the one disabled entry.
  const std::vector<Expected> expected = {
      {"Open Tovin", true, false},
      {"Settings & Setup\u2026", true, false},
      {"Check for updates\u2026", true, false},
      {"", true, true},
      {"Orvane Desktop App 0.1.54", false, false},
      {"Quit Orvane", true, false},
  };
  auto menu = read_menu(*item);
  // Fatal because the loop below uses one index for both lists.
  ASSERT_EQ(menu.size(), expected.size());
  for (std::size_t i = 0; i < menu.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(menu[i].label, expected[i].label);
    EXPECT_EQ(menu[i].enabled, expected[i].enabled);
    EXPECT_EQ(menu[i].separator, expected[i].separator);
    EXPECT_TRUE(menu[i].visible);
  }
  // With a tray, a launch without arguments opens no window.
  EXPECT_EQ(windows_titled("Tovin"), 0u);
  EXPECT_EQ(windows_titled(kOnboardingTitle), 0u);

  // The check at start runs; choosing "Check for updates…" meanwhile does nothing and shows nothing.
  ASSERT_TRUE(wait_until([&] { return home.log_count("update --check --cli-only --json") == 1; }, 10s));
  ASSERT_TRUE(choose(*item, "Check for updates\u2026"));
  // The pause lasts beyond the delayed check, so that a dialog or a second check caused by the
  // click would have appeared by the time both are counted.
  std::this_thread::sleep_for(5s);
  EXPECT_EQ(windows_titled(kUpdateTitle), 0u);
  EXPECT_EQ(home.log_count("update --check --cli-only --json"), 1u);
  // Once it has ended, the choice runs a check of its own and tells the outcome.
  testing::write_text(update, std::string(kNoUpdateReport));
  ASSERT_TRUE(choose(*item, "Check for updates\u2026"));
  EXPECT_TRUE(wait_until([&] { return windows_titled(kUpdateTitle) == 1; }, 10s));
  // Two in all: the check at start and the one just chosen. The ignored click in between added
  // none.
  EXPECT_EQ(home.log_count("update --check --cli-only --json"), 2u);
  dismiss_dialog(kUpdateTitle);
  EXPECT_TRUE(wait_until([&] { return windows_titled(kUpdateTitle) == 0; }, 5s));

  // Settings: the onboarding window with its settings sheet; closing it only hides it.
  ASSERT_TRUE(choose(*item, "Settings & Setup\u2026"));
  ASSERT_TRUE(wait_until([&] { return windows_titled(kOnboardingTitle) == 1; }, 20s)) << home.log_text();
  EXPECT_TRUE(wait_until([&] { return home.log_count("report toggle sheet-hidden=false") == 1; }, 10s));
  ASSERT_TRUE(close_window(kOnboardingTitle));
  EXPECT_TRUE(wait_until([&] { return windows_titled(kOnboardingTitle) == 0; }, 5s));
  // No value after 1.5 seconds means that the shell still runs, which is what a closed window must
  // lead to when there is a tray.
  EXPECT_FALSE(shell.wait(1500ms).has_value()) << "closing a window with a tray ended the shell";
  // Chosen again, the same window comes back; no second sidecar.
  ASSERT_TRUE(choose(*item, "Settings & Setup\u2026"));
  EXPECT_TRUE(wait_until([&] { return windows_titled(kOnboardingTitle) == 1; }, 10s));
  EXPECT_EQ(home.log_count("onboarding --launch-source"), 1u);

  ASSERT_TRUE(choose(*item, "Quit Orvane"));
  // A wait that runs out returns no value, which does not equal 0, so this fails for a shell that
  // hangs as well as for a wrong exit code.
  EXPECT_EQ(shell.wait(15s), 0) << shell.err();
  auto pid = home.sidecar_pid();
  ASSERT_TRUE(pid);
  EXPECT_TRUE(wait_until([&] { return !process_alive(*pid); }, 5s));
}

// The resident memory of a process, in kB.
long resident_kb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Every tray check runs on a thread of its own and fails with an error whose stack is captured and
// named there: ten of them, the first error of the process among them, keep little of the shell's
// memory.
TEST(TrayE2E, FailingChecksFromTheTrayKeepLittleMemory) {
  ShellHome home;
  stdfs::path update = home.path("update.json");
  testing::write_text(update, std::string(kNoUpdateReport));
  StandinWatcher watcher(home.path("watcher.log"));
  ASSERT_TRUE(watcher.ready());
  std::map<std::string, std::string> env = {{"STANDIN_CLI_UPDATE_FILE", update.string()}};
  // A sanitizer build's allocator keeps what is freed for a while; here it gives it back at once.
  if (const char* asan = std::getenv("ASAN_OPTIONS"); asan && *asan) {
    env["ASAN_OPTIONS"] = std::string(asan) + ":quarantine_size_mb=0";
  }
  Running shell(testing::desktop_exe(), {}, home, env);
  auto item = wait_for_item(watcher);
  ASSERT_TRUE(item) << shell.err();
  // The check at start finds nothing and shows nothing; from here on every check fails.
  ASSERT_TRUE(wait_until([&] { return home.log_count("update --check --cli-only --json") == 1; }, 10s));
  std::this_thread::sleep_for(2s);
  testing::write_text(update, "not a report");
  long before = resident_kb(shell.pid());
  ASSERT_GT(before, 0);
  for (std::size_t i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(choose(*item, "Check for updates\u2026"));
    ASSERT_TRUE(wait_until([&] { return windows_titled(kUpdateTitle) == 1; }, 10s)) << shell.err();
    EXPECT_EQ(home.log_count("update --check --cli-only --json"), i + 2);
    dismiss_dialog(kUpdateTitle);
    ASSERT_TRUE(wait_until([&] { return windows_titled(kUpdateTitle) == 0; }, 5s));
  }
  long grown = resident_kb(shell.pid()) - before;
  EXPECT_LT(grown, 25 * 1024) << "ten failed checks kept " << grown << " kB";

  ASSERT_TRUE(choose(*item, "Quit Orvane"));
  EXPECT_EQ(shell.wait(15s), 0) << shell.err();
}

// Whether there is a tray is judged by behaviour: with one, closing the onboarding window hides it
// and the shell runs on; without one, the shell exits. Each row changes the watcher, the answer of
// the bus tool or the libraries that load, and states which outcome has to follow.
TEST(TrayE2E, NoTrayUnlessALibraryLoadsAndTheBusReportsAWatcher) {
  struct Row {
    const char* name;
    bool watcher;
    std::optional<std::string> gdbus_output;  // none: the system's gdbus
    int gdbus_exit;
    std::string failing_library;  // library names that cannot be loaded, by suffix
    bool empty_path;
    bool tray;
  };
  const std::vector<Row> rows = {
      {"no watcher on the bus", false, std::nullopt, 0, "", false, false},
      {"watcher", true, std::nullopt, 0, "", false, true},
      {"bus tool answers false", true, "(false,)\n", 0, "", false, false},
      {"bus tool says true but fails", true, "(true,)\n", 1, "", false, false},
      {"bus tool says more", true, "(true,) (true,)\n", 0, "", false, false},
      {"bus tool answer in white space", true, " \t(true,)\n\n", 0, "", false, true},
      {"bus tool not found", true, std::nullopt, 0, "", true, false},
      {"no indicator library", true, std::nullopt, 0, "appindicator3.so.1", false, false},
      {"only the older library name", true, std::nullopt, 0, "libayatana-appindicator3.so.1", false, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ShellHome home;
    // Declared before the shell, so at the end of a row the shell goes first and then the watcher,
    // whose destructor waits until its bus name is released for the next row.
    std::optional<StandinWatcher> watcher;
    if (row.watcher) {
      watcher.emplace(home.path("watcher.log"));
      ASSERT_TRUE(watcher->ready());
    }
    std::map<std::string, std::string> env;
    const char* path = std::getenv("PATH");
    if (row.gdbus_output) {
      env["PATH"] = std::string(ORVANE_STANDIN_DIR) + ":" + (path ? path : "");
      env["STANDIN_GDBUS_OUTPUT"] = *row.gdbus_output;
      env["STANDIN_GDBUS_EXIT"] = std::to_string(row.gdbus_exit);
      env["STANDIN_GDBUS_LOG"] = home.path("gdbus.log").string();
    }
    // With an empty directory as the whole path no gdbus can be found, although the watcher runs.
    // The answer must then count as no tray.
    if (row.empty_path) {
      stdfs::create_directories(home.path("empty-bin"));
      env["PATH"] = home.path("empty-bin").string();
    }
    if (!row.failing_library.empty()) {
      env["LD_PRELOAD"] = ORVANE_FAULT_INJECTION_LIB;
      const char* asan = std::getenv("ASAN_OPTIONS");
      // AddressSanitizer normally refuses to start when another library is loaded ahead of its
      // runtime, as the preload does here. Options already set are kept: "a=1" becomes
      // "a=1:verify_asan_link_order=0".
      env["ASAN_OPTIONS"] = (asan && *asan ? std::string(asan) + ":" : std::string()) + "verify_asan_link_order=0";
      // The length of the suffix decides how much fails. "appindicator3.so.1" ends both
      // libappindicator3.so.1 and libayatana-appindicator3.so.1, so neither loads;
      // "libayatana-appindicator3.so.1" blocks only the newer name and the older one can still
      // serve.
      env["ORVANE_FAULT_FAIL"] = "dlopen:" + row.failing_library;
    }
    Running shell(testing::desktop_exe(), {"launch-onboarding"}, home, env);
    ASSERT_TRUE(wait_until([&] { return windows_titled(kOnboardingTitle) == 1; }, 30s)) << shell.err();
    if (row.gdbus_output) {
      // Compares the whole log, so the tool must have been run exactly once, with these arguments
      // and with nothing on its standard input.
      EXPECT_EQ(testing::read_text(home.path("gdbus.log")),
                "call --session --timeout 2 --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
                "--method org.freedesktop.DBus.NameHasOwner org.kde.StatusNotifierWatcher | stdin=empty\n");
    }
    ASSERT_TRUE(close_window(kOnboardingTitle));
    if (row.tray) {
      EXPECT_TRUE(wait_until([&] { return windows_titled(kOnboardingTitle) == 0; }, 5s));
      EXPECT_FALSE(shell.wait(1500ms).has_value()) << "no tray: closing the window ended the shell";
      // Every row that expects a tray also starts a watcher, so the optional holds a value here. A
      // new tray row has to keep to that.
      EXPECT_TRUE(wait_until([&] { return watcher->registrations().size() == 1; }, 5s));
    } else {
      EXPECT_EQ(shell.wait(15s), 0) << "closing the window did not end the shell";
      // Where a watcher runs but no tray is expected, the item must not have registered at all.
      if (watcher) {
        EXPECT_TRUE(watcher->registrations().empty());
      }
    }
    EXPECT_EQ(shell.err(), "");
    // In the tray rows the shell is still running at this point and has to be ended before the
    // next row starts its own.
    shell.kill();
  }
}

}  // namespace
}  // namespace orvane::e2e
