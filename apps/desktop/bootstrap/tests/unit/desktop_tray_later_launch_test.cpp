// The tray's menu and probe decision, the update check's dialogs, and the rules of later launches
// (installation identity, installer-ready marker paths), without a display.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/receipt.hpp"
#include "desktop/later_launch.hpp"
#include "desktop/monitor.hpp"
#include "desktop/tray.hpp"
#include "desktop/updates.hpp"
#include "support/test_support.hpp"

namespace orvane::desktop {
namespace {

namespace stdfs = std::filesystem;

// Order matters as much as content. The separator is an entry too, with an empty id and text, so
// six entries make five visible texts; the version line is disabled because it only informs.
TEST(TrayMenu, EntriesInOrderWithTheirTextsAndStates) {
  auto menu = tray_menu();
  ASSERT_EQ(menu.size(), 6u);
  // The tuple holds id, text, enabled and separator, in that order.
  const std::vector<std::tuple<std::string, std::string, bool, bool>> expected = {
      {"open-agent", "Open Tovin", true, false},
      {"settings", "Settings & Setup\u2026", true, false},
      {"check-updates", "Check for updates\u2026", true, false},
      {"", "", true, true},
      {"version", "Orvane Desktop App 0.1.54", false, false},
      {"quit", "Quit Orvane", true, false},
  };
  for (std::size_t i = 0; i < menu.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(menu[i].id, std::get<0>(expected[i]));
    EXPECT_EQ(menu[i].text, std::get<1>(expected[i]));
    EXPECT_EQ(menu[i].enabled, std::get<2>(expected[i]));
    EXPECT_EQ(menu[i].separator, std::get<3>(expected[i]));
  }
  EXPECT_EQ(kTrayId, "orvane");
  EXPECT_EQ(kTrayTooltip, "Orvane Desktop App");
}

// A watcher is reported only when the probe exits with code 0 and its output, trimmed at both
// ends, is exactly "(true,)". Matching output does not help after exit code 1 or a signal.
TEST(TrayProbe, OnlyStatusZeroAndTrueMeanAWatcher) {
  auto exited = [](int code) {
    process::ExitStatus status;
    status.exited = true;
    status.code = code;
    return status;
  };
  process::ExitStatus killed;
  killed.signal = 9;
  struct Case {
    process::ExitStatus status;
    std::string output;
    bool watcher;
  };
  // Trimming does not touch the middle, so two lines of "(true,)" fail. Letter case counts, and a
  // stray byte in front of the text also refuses it.
  const Case cases[] = {
      {exited(0), "(true,)", true},
      {exited(0), "(true,)\n", true},
      {exited(0), " \t(true,)\r\n\n", true},
      {exited(0), "(false,)\n", false},
      {exited(1), "(true,)\n", false},
      {killed, "(true,)\n", false},
      {exited(0), "", false},
      {exited(0), "(true,) \n(true,)\n", false},
      {exited(0), "(TRUE,)\n", false},
      {exited(0), "\xff(true,)\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(watcher_reported(c.status, c.output), c.watcher);
  }
}

// The update question takes two custom labels, which come from a separate call, while the plain
// information dialog has just an Ok button.
TEST(UpdateDialogs, TitlesKindsAndButtons) {
  auto update = update_dialog("Orvane Desktop App 2.0.0 is available. Open Settings to install it?");
  EXPECT_EQ(update.title, "Orvane Desktop App");
  EXPECT_EQ(update.message, "Orvane Desktop App 2.0.0 is available. Open Settings to install it?");
  EXPECT_EQ(update.kind, webview::DialogKind::Info);
  auto labels = update_dialog_buttons();
  EXPECT_EQ(labels.ok, "Open Settings");
  EXPECT_EQ(labels.cancel, "Later");
  auto info = information_dialog("No update is currently available for this channel.");
  EXPECT_EQ(info.title, "Orvane Desktop App");
  EXPECT_EQ(info.kind, webview::DialogKind::Info);
  EXPECT_EQ(info.buttons, webview::DialogButtons::Ok);
}

// Desktop version, CLI version, channel and artifact digest decide whether the installation
// changed; the install time and retained versions do not. A receipt that is missing or does not
// parse counts as unchanged.
TEST(LaterLaunch, InstallationIdentityIsFourReceiptKeys) {
  testing::TempDir home;
  const stdfs::path cli = testing::standin("orvane-cli");
  // The running receipt has its own file, so the rows can replace or remove receipt.json without
  // touching it.
  testing::write_text(home.path() / "running.json", testing::receipt_json(home.path(), cli), 0600);
  auto running = read_receipt(home.path() / "running.json");
  ASSERT_TRUE(running);
  struct Case {
    const char* name;
    std::optional<std::string> on_disk;  // none: no file
    bool changed;
  };
  // The value is inserted as raw JSON, so strings bring their own quotes and a list such as [] can
  // be passed as well.
  auto with = [&](const std::string& key, const std::string& value) {
    return testing::receipt_json(home.path(), cli, {{key, value}});
  };
  const Case cases[] = {
      {"same", testing::receipt_json(home.path(), cli), false},
      {"desktopVersion", with("desktopVersion", "\"0.1.55\""), true},
      {"cliVersion", with("cliVersion", "\"1.5.0\""), true},
      {"channel", with("channel", "\"rc\""), true},
      {"artifactSha256", with("artifactSha256", "\"" + std::string(64, 'b') + "\""), true},
      {"installedAt", with("installedAt", "\"2027-01-01T00:00:00Z\""), false},
      {"retainedVersions", with("retainedVersions", "[]"), false},
      {"not json", std::string("{\"desktopVersion\":"), false},
      {"missing", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::path path = home.path() / "receipt.json";
    // The file of the row before must go, or the row without a file would read it. Removing a path
    // that does not exist is not an error.
    stdfs::remove(path);
    if (c.on_disk) testing::write_text(path, *c.on_disk, 0600);
    DesktopState state(*running, path);
    EXPECT_EQ(has_installed_version_changed(state), c.changed);
  }
}

// The last component must be exactly "ready", and its parent a real directory, owned by the user,
// closed to group and others, whose name starts with the 19 bytes "orvane-agent-ready.". Nothing
// needs to follow that prefix. The ready file is never created here, so a path can be accepted
// before it exists.
TEST(LaterLaunch, MarkerPathRules) {
  testing::TempDir dir;
  auto make_dir = [&](const std::string& name, mode_t mode) {
    return testing::make_directory(dir.path() / name, mode);
  };
  stdfs::path good = make_dir("orvane-agent-ready.a1b2", 0700);
  stdfs::path bare_prefix = make_dir("orvane-agent-ready.", 0700);
  stdfs::path group = make_dir("orvane-agent-ready.group", 0750);
  // Mode 0701 sets a single bit for others, which is already enough to refuse the directory.
  stdfs::path other = make_dir("orvane-agent-ready.other", 0701);
  stdfs::path short_name = make_dir("orvane-agent-ready", 0700);
  stdfs::path other_prefix = make_dir("orvane-agent-readyX1", 0700);
  // The link points to a directory that passes by itself, so the refusal shows that the link is
  // examined and not just its target.
  stdfs::path link = dir.path() / "orvane-agent-ready.link";
  stdfs::create_directory_symlink(good, link);
  stdfs::path not_utf8 = make_dir("orvane-agent-ready.\xff", 0700);
  stdfs::path file = dir.path() / "orvane-agent-ready.file";
  testing::write_text(file, "", 0600);
  struct Case {
    std::string name;
    stdfs::path path;
    bool accepted;
  };
  std::vector<Case> cases = {
      {"owned, 0700", good / "ready", true},
      {"directory named exactly the prefix", bare_prefix / "ready", true},
      {"group access", group / "ready", false},
      {"other access", other / "ready", false},
      {"symbolic link to a good directory", link / "ready", false},
      {"other file name", good / "Ready", false},
      {"file name with more", good / "ready.txt", false},
      {"trailing separator", stdfs::path(good.string() + "/ready/"), false},
      {"bare name", "ready", false},
      {"root directory", "/ready", false},
      {"18-byte directory name", short_name / "ready", false},
      {"other prefix", other_prefix / "ready", false},
      {"parent is a file", file / "ready", false},
      {"parent missing", dir.path() / "orvane-agent-ready.gone" / "ready", false},
      {"invalid UTF-8 directory name", not_utf8 / "ready", false},
  };
  // Giving a directory to another user needs root, so this row is added only then; other runs skip
  // it. The chown has to succeed, or the directory would still be acceptable and the row would
  // fail for the wrong reason.
  if (::geteuid() == 0) {
    stdfs::path foreign = make_dir("orvane-agent-ready.foreign", 0700);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    cases.push_back({"owned by another user", foreign / "ready", false});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_acceptable_marker_path(c.path), c.accepted);
  }
}

}  // namespace
}  // namespace orvane::desktop
