// The installer-ready marker on a real file system.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "desktop/events.hpp"
#include "support/test_support.hpp"

namespace orvane::desktop {
namespace {

// The umask belongs to the whole process, so the test sets a known value just around the call and
// puts the old one back before the first assertion, which may leave the test early. Under 0022 a
// file asked for with 0666 ends up as 0644, the mode expected below.
TEST(InstallerReadyMarker, HoldsTheProcessIdAndHonoursTheUmask) {
  testing::TempDir dir;
  mode_t previous = ::umask(0022);
  Status written = write_installer_ready_marker(dir / "ready");
  ::umask(previous);
  ASSERT_TRUE(written);
  EXPECT_EQ(testing::read_text(dir / "ready"), std::to_string(::getpid()) + "\n");
  struct stat status {};
  // lstat does not follow a link, so the mode read here is that of the entry at the path itself.
  ASSERT_EQ(::lstat((dir / "ready").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0644u);
}

TEST(InstallerReadyMarker, RefusesWhatAlreadyExistsAndBadPaths) {
  testing::TempDir dir;
  testing::write_text(dir / "existing", "keep");
  // A dangling link looks absent to a check that follows links, and a plain creating open would
  // make its target.
  ASSERT_EQ(::symlink((dir / "nowhere").c_str(), (dir / "dangling").c_str()), 0);
  for (std::filesystem::path path :
       {dir / "existing", dir / "dangling", std::filesystem::path(""), dir / "missing-dir" / "ready"}) {
    Status written = write_installer_ready_marker(path);
    ASSERT_FALSE(written) << path;
    EXPECT_STREQ(written.error().code(), "installer-launch-ready-failed");
    EXPECT_TRUE(written.error().source().has_value());
  }
  EXPECT_EQ(testing::read_text(dir / "existing"), "keep");
  // Had the link been followed, the marker would have appeared here.
  EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));
}

}  // namespace
}  // namespace orvane::desktop
