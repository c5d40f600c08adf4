// The tray probe against a stand-in bus tool found through PATH.
#include <gtest/gtest.h>

#include <cstdlib>

#include "desktop/tray.hpp"
#include "support/test_support.hpp"

namespace orvane::desktop {
namespace {

TEST(TrayProbe, AsksTheBusToolFoundOnPathAndBelievesOnlyItsExactAnswer) {
  testing::TempDir dir;
  const std::string log = (dir.path() / "gdbus.log").string();
  // Copied into a string because later setenv calls may invalidate the pointer from getenv; a
  // missing PATH becomes empty.
  const std::string system_path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  struct Case {
    const char* name;
    std::string output;
    std::string status;
    bool tray;
  };
  const Case cases[] = {
      {"true", "(true,)\n", "0", true},
      {"true without a newline", "(true,)", "0", true},
      {"false", "(false,)\n", "0", false},
      {"true but failed", "(true,)\n", "3", false},
      {"an error text", "Error: GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown\n", "1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the log keeps an earlier case's call from passing for this one's.
    std::filesystem::remove(log);
    ::setenv("PATH", (std::string(ORVANE_STANDIN_DIR) + ":" + system_path).c_str(), 1);
    ::setenv("STANDIN_GDBUS_OUTPUT", c.output.c_str(), 1);
    ::setenv("STANDIN_GDBUS_EXIT", c.status.c_str(), 1);
    ::setenv("STANDIN_GDBUS_LOG", log.c_str(), 1);
    EXPECT_EQ(tray_probe(), c.tray);
    EXPECT_EQ(testing::read_text(log),
              "call --session --timeout 2 --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus --method "
              "org.freedesktop.DBus.NameHasOwner org.kde.StatusNotifierWatcher | stdin=empty\n");
  }
  // No bus tool on PATH: no tray.
  ::setenv("PATH", dir.path().c_str(), 1);
  EXPECT_FALSE(tray_probe());
  ::setenv("PATH", system_path.c_str(), 1);
}

}  // namespace
}  // namespace orvane::desktop
