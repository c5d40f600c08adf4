// The recursive removal that never follows a link.
#include "base/remove_tree.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "support/test_support.hpp"

namespace orvane::testing {
namespace {

// Asks about the entry itself and not what it points to, so a dangling link still counts as
// present. Plain exists() would follow the link and report it as gone.
bool exists_here(const stdfs::path& path) { return stdfs::exists(stdfs::symlink_status(path)); }

TEST(RemoveTree, RemovesLinksAsLinks) {
  TempDir temp;
  stdfs::path outside = temp / "outside";
  write_text(outside / "kept.txt", "kept");
  stdfs::path tree = temp / "tree";
  write_text(tree / "a/b/c/deep.txt", "deep");
  write_text(tree / "a/file.txt", "file");
  // Links to a directory, to a file and to nothing, at different depths. Following the first would
  // empty the directory outside the tree, which the read of kept.txt at the end would show.
  stdfs::create_directory_symlink(outside, tree / "a/b/to-directory");
  stdfs::create_symlink(outside / "kept.txt", tree / "to-file");
  stdfs::create_symlink("/nonexistent/target", tree / "a/dangling");
  // Opening a pipe for reading blocks until a writer comes, so a removal that opened this entry
  // the plain way would hang here.
  ASSERT_EQ(::mkfifo((tree / "a/b/pipe").c_str(), 0600), 0);
  stdfs::create_directories(tree / "empty");

  // The result is an error code, so false means success.
  EXPECT_FALSE(fs::remove_tree(tree));
  EXPECT_FALSE(exists_here(tree));
  EXPECT_EQ(read_text(outside / "kept.txt"), "kept");
}

TEST(RemoveTree, RefusesALinkInPlaceOfTheDirectory) {
  TempDir temp;
  write_text(temp / "real/inside.txt", "inside");
  stdfs::create_directory_symlink(temp / "real", temp / "link");

  std::error_code error = fs::remove_tree(temp / "link");
  EXPECT_TRUE(error);
  EXPECT_TRUE(stdfs::is_symlink(temp / "link"));
  EXPECT_EQ(read_text(temp / "real/inside.txt"), "inside");
  // A root that does not exist is reported as ENOENT and is not taken for a finished removal.
  EXPECT_EQ(fs::remove_tree(temp / "missing"), std::error_code(ENOENT, std::generic_category()));
}

TEST(RemoveTree, ContentsGoButTheKeptEntryAndTheDirectoryStay) {
  TempDir temp;
  stdfs::path tree = temp / "tree";
  write_text(tree / "kept.json", "kept");
  // The kept name counts at the top level only: this namesake one level down must go with its
  // directory.
  write_text(tree / "a/kept.json", "not the kept one");
  write_text(tree / "b/c/file", "file");
  // A link to the kept file under another name. It is removed as an entry, and its target stays.
  stdfs::create_symlink("kept.json", tree / "link");

  EXPECT_FALSE(fs::remove_tree_contents(tree, "kept.json"));
  EXPECT_EQ(read_text(tree / "kept.json"), "kept");
  std::vector<stdfs::path> left;
  for (const auto& entry : stdfs::directory_iterator(tree)) left.push_back(entry.path());
  EXPECT_EQ(left, std::vector<stdfs::path>{tree / "kept.json"});

  // An empty name keeps nothing, so this second call takes kept.json too and leaves the directory
  // itself.
  EXPECT_FALSE(fs::remove_tree_contents(tree, ""));
  EXPECT_TRUE(stdfs::is_directory(tree));
  EXPECT_TRUE(stdfs::is_empty(tree));
}

// A directory mounted inside the tree (a bind mount from elsewhere on the same disk) is neither
// entered nor changed: the removal fails there, and what is mounted keeps its contents and mode.
TEST(RemoveTree, StaysOnTheFileSystemItWasGiven) {
  TempDir temp;
  stdfs::path outside = temp / "outside";
  write_text(outside / "kept.txt", "kept");
  ::chmod(outside.c_str(), 0555);
  stdfs::path tree = temp / "tree";
  write_text(tree / "a/file.txt", "file");
  stdfs::create_directories(tree / "a/mounted");
  {
    // The mount lasts for this block, so the checks after it see both directories without it.
    PrivateBindMount mount(outside, tree / "a/mounted");
    if (!mount.mounted()) GTEST_SKIP() << mount.why_not();
    // Both directories lie under the same temporary directory, so device numbers alone would not
    // tell the mount apart. EXDEV shows that the boundary was noticed all the same.
    EXPECT_EQ(fs::remove_tree(tree), std::error_code(EXDEV, std::generic_category()));
    EXPECT_EQ(fs::remove_tree_contents(tree, ""), std::error_code(EXDEV, std::generic_category()));
    EXPECT_TRUE(stdfs::is_directory(tree / "a/mounted"));
  }
  EXPECT_EQ(read_text(outside / "kept.txt"), "kept");
  struct stat status {};
  ASSERT_EQ(::stat(outside.c_str(), &status), 0);
  // The mask drops the file type bits. A removal that widened the mode to get at the entries would
  // leave something other than the 0555 set above.
  EXPECT_EQ(status.st_mode & 07777, 0555u);
  // Unmounted, the same tree goes whole.
  EXPECT_FALSE(fs::remove_tree(tree));
  EXPECT_FALSE(exists_here(tree));
}

}  // namespace
}  // namespace orvane::testing
