// The chat folder, path confinement and the file operations on real trees.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

#include "agent/folder.hpp"
#include "support/agent_fixtures.hpp"
#include "support/test_support.hpp"
#include "support/update_fixtures.hpp"

namespace orvane::testing {
namespace {

using agent::CommandReply;

// Runs the tool's file actions on a real directory tree and checks that they stay inside the
// picked folder, whatever links, slashes or concurrent renames a path meets. Apart from the path
// table, which calls resolve_path directly, requests go through call(), which numbers them so that
// none replays an earlier outcome. The first action that needs the folder triggers consent and the
// picker, and later ones reuse the choice. Tests that count dialogs or script an approval
// therefore often list the folder first. Expected failures are answered as resolved text wrapped
// by failed(), not as rejections.
class AgentFiles : public ::testing::Test {
 protected:
  AgentFiles() : app_(tmp_ / "data", make_tree()) {}

  // Runs while app_ is being initialized and assigns folder_, so folder_ has to be declared before
  // app_; otherwise the assignment would hit a path that is not yet constructed.
  stdfs::path make_tree() {
    stdfs::path chat = tmp_ / "chat";
    stdfs::create_directories(chat / "sub");
    stdfs::create_directories(chat / "other");
    stdfs::create_directories(tmp_ / "outside");
    write_text(chat / "notes.txt", "hello");
    write_text(chat / "sub" / "inner.txt", "inner");
    write_text(tmp_ / "outside" / "secret.txt", "secret");
    // A relative target is read from the directory that holds the link, so this points at chat/sub
    // and stays inside.
    stdfs::create_directory_symlink("sub", chat / "link-in");
    stdfs::create_directory_symlink(tmp_ / "outside", chat / "link-out");
    stdfs::create_symlink(tmp_ / "outside" / "secret.txt", chat / "file-out");
    // The link itself exists but its target does not, which sets it apart from a name that is
    // simply new.
    stdfs::create_symlink(tmp_ / "nowhere", chat / "dangling");
    // Taken once the directory exists, as canonical fails on a missing path. Resolved paths are
    // compared with this form, so a temporary directory that is itself reached through a link does
    // no harm.
    folder_ = stdfs::canonical(chat);
    return chat;
  }
  void SetUp() override { app_.state().set_account("user-a"); }

  CommandReply call(const std::string& input) {
    return call_tool(app_, tool_arguments(input, "call-" + std::to_string(++calls_)));
  }
  // The text of the latest dialog, or an empty string if none was shown, which spares callers a
  // back() on an empty list.
  std::string last_message() {
    auto dialogs = app_.dialogs();
    return dialogs.empty() ? std::string() : dialogs.back().message;
  }

  TempDir tmp_;
  stdfs::path folder_;
  ScriptedApp app_;
  int calls_ = 0;
};

const std::string kNotRelative = "Use a relative path inside the selected folder";
const std::string kLeaves = "Path leaves the selected folder";
// System failures appear as the error text with the errno in brackets: 2 is ENOENT, 20 is ENOTDIR.
const std::string kMissing = "No such file or directory (os error 2)";
const std::string kNotDirectory = "Not a directory (os error 20)";

TEST_F(AgentFiles, ResolvePathTable) {
  struct Case {
    std::string relative;
    bool allow_missing;
    std::string expected;  // a path below the folder ("=" prefix), or the failure message
  };
  std::string long_ok;
  // Reaches the length limit without needing deep directories: 2043 times ./ is 4086 bytes, and
  // /notes.txt adds 10 for 4096. That still resolves to notes.txt, while one more byte is refused.
  for (int i = 0; i < 2043; ++i) long_ok += "./";
  long_ok += "/notes.txt";
  ASSERT_EQ(long_ok.size(), 4096u);
  // allow_missing excuses a missing last name and nothing else: a missing parent, a slash after
  // the new name or a dangling link still fails. A .. component is refused wherever it stands,
  // even in sub/.., which would stay inside. Links are followed and judged by where they end, so
  // link-in resolves below sub and link-out leaves the folder. The NUL case passes its length of
  // 8, as the literal would otherwise end after nul.
  const Case cases[] = {
      {".", false, "="},
      {"./", true, "="},
      {"notes.txt", false, "=notes.txt"},
      {"./sub//./inner.txt", false, "=sub/inner.txt"},
      {"link-in/inner.txt", false, "=sub/inner.txt"},
      {"link-in", true, "=sub"},
      {"new.txt", true, "=new.txt"},
      {"sub/new.txt", true, "=sub/new.txt"},
      {"link-in/new.txt", true, "=sub/new.txt"},
      {"missing-dir/", true, kMissing},
      {"new.txt//", true, kMissing},
      {"sub/new.txt/.", true, kMissing},
      {long_ok, false, "=notes.txt"},
      {long_ok + "x", false, kNotRelative},
      {"", false, kNotRelative},
      {"/etc/passwd", false, kNotRelative},
      {"../x", true, kNotRelative},
      {"a/../b", true, kNotRelative},
      {"sub/..", false, kNotRelative},
      {"link-out/secret.txt", false, kLeaves},
      {"link-out", false, kLeaves},
      {"file-out", false, kLeaves},
      {"file-out", true, kLeaves},
      {"link-out/new.txt", true, kLeaves},
      {"new.txt", false, kMissing},
      {"notes.txt/", false, kNotDirectory},
      {"notes.txt/", true, kNotDirectory},
      {"./sub//inner.txt/", false, kNotDirectory},
      {"link-in/inner.txt/.", true, kNotDirectory},
      {"new/file.txt", true, kMissing},
      {"dangling", true, kMissing},
      {"dangling/", true, kMissing},
      {std::string("nul\0byte", 8), false, "path holds a NUL byte (invalid input)"},
  };
  for (const auto& c : cases) {
    // Keeps the 4096-byte path from flooding the failure output.
    SCOPED_TRACE(c.relative.size() > 60 ? c.relative.substr(0, 60) + "..." : c.relative);
    auto resolved = agent::resolve_path(folder_, c.relative, c.allow_missing);
    if (!c.expected.empty() && c.expected[0] == '=') {
      ASSERT_TRUE(resolved) << resolved.error().text;
      std::string below = c.expected.substr(1);
      // Joining an empty path would append a slash and compare unequal to the folder, so the
      // folder itself is a separate case.
      EXPECT_EQ(*resolved, below.empty() ? folder_ : folder_ / below);
    } else {
      ASSERT_FALSE(resolved) << *resolved;
      EXPECT_EQ(resolved.error().text, c.expected);
    }
  }
}

TEST_F(AgentFiles, ConsentAndPickerOutcomes) {
  struct Case {
    const char* name;
    agent::DialogAnswer consent;
    std::optional<agent::PickedFolder> picked;
    CommandReply reply;
  };
  using Form = agent::PickedFolder::Form;
  // The successful case has to come last: once a folder is picked it is kept, and a case after it
  // would show no dialog. Refusing and closing the consent give the same answer.
  const Case cases[] = {
      {"consent refused", agent::DialogAnswer::No, agent::PickedFolder{Form::Path, folder_.string()},
       CommandReply::resolve("User denied local access. End local work for this turn.")},
      {"consent closed", agent::DialogAnswer::Closed, agent::PickedFolder{Form::Path, folder_.string()},
       CommandReply::resolve("User denied local access. End local work for this turn.")},
      {"picker cancelled", agent::DialogAnswer::Yes, std::nullopt,
       CommandReply::resolve("User canceled folder selection. End local work for this turn.")},
      {"folder missing", agent::DialogAnswer::Yes, agent::PickedFolder{Form::Path, (tmp_ / "gone").string()},
       CommandReply::resolve(failed(kMissing))},
      {"URL of another host", agent::DialogAnswer::Yes, agent::PickedFolder{Form::FileUrl, "file://server/share"},
       CommandReply::resolve(failed("The folder URL names another host"))},
      {"file URL", agent::DialogAnswer::Yes, agent::PickedFolder{Form::FileUrl, "file://" + folder_.string()},
       CommandReply::resolve("hello")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app_.on_message([&](const agent::MessageDialog&) { return c.consent; });
    app_.on_pick([&](const std::string&) { return c.picked; });
    std::size_t before = app_.dialog_count();
    EXPECT_EQ(call(read_input("notes.txt")), c.reply);
    // Nothing was stored before: every case asked.
    EXPECT_EQ(app_.dialog_count(), before + 1);
  }
  auto consent = app_.dialogs().front();
  EXPECT_EQ(consent.title, "Allow Tovin to use a folder?");
  EXPECT_EQ(consent.message,
            "Tovin can read files in the folder you select and send their contents to your hosted chat. Writes and "
            "terminal commands require separate approval. Allow folder selection for this chat?");
  EXPECT_EQ(consent.buttons, agent::DialogButtons::YesNo);
  // The picked folder is kept for the chat: no more questions.
  EXPECT_EQ(call(list_input("sub")), CommandReply::resolve("inner.txt"));
  // Still the six dialogs of the six cases, so the listing asked nothing.
  EXPECT_EQ(app_.dialog_count(), 6u);
}

// The folder is picked through a link with a trailing dot, a spelling that is no prefix of the
// real path. A link staying inside must still be accepted and one leading out refused, which works
// when the folder is held in its resolved form.
TEST_F(AgentFiles, ThePickedFolderIsStoredCanonical) {
  stdfs::create_directory_symlink(folder_, tmp_ / "alias");
  app_.on_pick([&](const std::string&) {
    return std::optional<agent::PickedFolder>({agent::PickedFolder::Form::Path, (tmp_ / "alias" / ".").string()});
  });
  EXPECT_EQ(call(read_input("file-out")), CommandReply::resolve(failed(kLeaves)));
  EXPECT_EQ(call(read_input("link-in/inner.txt")), CommandReply::resolve("inner"));
}

TEST_F(AgentFiles, ListDirectory) {
  stdfs::create_directories(folder_ / "many");
  for (int i = 0; i < 250; ++i) write_text(folder_ / "many" / ("entry-" + std::to_string(i)), "");
  // The first 100 entries the directory yields, then sorted.
  std::vector<std::string> expected;
  // The expected list depends on the order in which the file system yields names, so it is read
  // here with the same directory calls. The cap of 100 applies before the sort; sorting all 250
  // first would select other names.
  DIR* directory = ::opendir((folder_ / "many").c_str());
  while (dirent* entry = ::readdir(directory)) {
    std::string name = entry->d_name;
    if (name != "." && name != ".." && expected.size() < 100) expected.push_back(name);
  }
  ::closedir(directory);
  std::sort(expected.begin(), expected.end());
  std::string joined;
  for (const auto& name : expected) joined += (joined.empty() ? "" : "\n") + name;
  EXPECT_EQ(call(list_input("many")), CommandReply::resolve(joined));

  stdfs::create_directories(folder_ / "empty");
  EXPECT_EQ(call(list_input("empty")), CommandReply::resolve(""));
  EXPECT_EQ(call(list_input("link-in")), CommandReply::resolve("inner.txt"));
  EXPECT_EQ(call(list_input("link-out")), CommandReply::resolve(failed(kLeaves)));
  EXPECT_EQ(call(list_input("notes.txt")), CommandReply::resolve(failed("Not a directory (os error 20)")));

  // Long names: the listing is cut at 12000 characters, without a mark.
  stdfs::create_directories(folder_ / "long");
  // Each name is 200 bytes: three equal letters for i / 26, one for i % 26 and 196 times n. A
  // hundred of them with 99 line breaks make 20099 bytes, well over the limit, while staying
  // within the entry cap.
  for (int i = 0; i < 100; ++i)
    write_text(folder_ / "long" / (std::string(3, char('a' + i / 26)) + char('a' + i % 26) + std::string(196, 'n')),
               "");
  auto listing = call(list_input("long"));
  EXPECT_EQ(listing.text.size(), 12000u);
  // Names that are not UTF-8 are shown with the replacement character.
  stdfs::create_directories(folder_ / "odd");
  // 0xFF cannot occur in UTF-8, so the listing shows U+FFFD, the bytes EF BF BD, in its place.
  write_text(folder_ / "odd" / "bad\xFFname", "");
  EXPECT_EQ(call(list_input("odd")), CommandReply::resolve("bad\xEF\xBF\xBDname"));
}

TEST_F(AgentFiles, ReadFile) {
  std::string big(20000, 'r');
  write_text(folder_ / "big.txt", big);
  // The two-byte letter straddles the limit: 11999 + 2 = 12001 bytes. The cut at 12000 leaves its
  // first byte alone, which turns into one replacement character, so the limit applies to the
  // bytes read and not to the decoded text.
  write_text(folder_ / "cut.txt", std::string(11999, 'a') + "\xC3\xA9");
  write_text(folder_ / "bad.txt", "ok\xFF\xFEok");
  EXPECT_EQ(call(read_input("big.txt")), CommandReply::resolve(std::string(12000, 'r')));
  EXPECT_EQ(call(read_input("cut.txt")), CommandReply::resolve(std::string(11999, 'a') + "\xEF\xBF\xBD"));
  // Two bad bytes in a row give two replacement characters, not one.
  EXPECT_EQ(call(read_input("bad.txt")), CommandReply::resolve("ok\xEF\xBF\xBD\xEF\xBF\xBDok"));
  EXPECT_EQ(call(read_input("sub")), CommandReply::resolve(failed("Read only regular files")));
  EXPECT_EQ(call(read_input(".")), CommandReply::resolve(failed("Read only regular files")));
  EXPECT_EQ(call(read_input("file-out")), CommandReply::resolve(failed(kLeaves)));
  EXPECT_EQ(call(read_input("../outside/secret.txt")), CommandReply::resolve(failed(kNotRelative)));
  EXPECT_EQ(call(read_input("dangling")), CommandReply::resolve(failed(kMissing)));
}

TEST_F(AgentFiles, WriteFileAsksWithTheExactTextAndWrites) {
  EXPECT_EQ(call(write_input("new.txt", "col1\tcol2\n")), CommandReply::resolve("Wrote new.txt"));
  EXPECT_EQ(read_text(folder_ / "new.txt"), "col1\tcol2\n");
  // The tab is shown as a backslash and t, while the line break stays a real one. The size is that
  // of the raw content: 4 + 1 + 4 + 1 = 10 bytes.
  EXPECT_EQ(app_.dialogs().back(), (ShownDialog{"Allow Tovin to write this file?",
                                                "Folder: " + folder_.string() +
                                                    "\nFile: new.txt\n10 bytes. Existing content will be "
                                                    "replaced.\n\ncol1\\tcol2\n",
                                                agent::DialogButtons::YesNo}));
  // The page's path is answered as sent; an existing file is replaced.
  EXPECT_EQ(call(write_input("./link-in//inner.txt", "replaced")), CommandReply::resolve("Wrote ./link-in//inner.txt"));
  // The write went through the link to the real file in sub, though the reply repeats the path in
  // the page's spelling.
  EXPECT_EQ(read_text(folder_ / "sub" / "inner.txt"), "replaced");
  EXPECT_EQ(call(write_input("empty.txt", "")), CommandReply::resolve("Wrote empty.txt"));
  EXPECT_EQ(stdfs::file_size(folder_ / "empty.txt"), 0u);
  // Only the owner's read and write bits are compared, as the others may depend on the umask.
  EXPECT_EQ(mode_of(folder_ / "empty.txt") & 0600, 0600u);

  app_.on_message([](const agent::MessageDialog&) { return agent::DialogAnswer::No; });
  EXPECT_EQ(call(write_input("refused.txt", "x")),
            CommandReply::resolve("User denied the write. End local work for this turn."));
  EXPECT_FALSE(stdfs::exists(folder_ / "refused.txt"));
}

// The names in a directory, sorted.
std::vector<std::string> names_in(const stdfs::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : stdfs::directory_iterator(directory)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

struct stat status_of(const stdfs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info;
}

TEST_F(AgentFiles, AWriteReplacesTheFileAndKeepsItsModeAndOwner) {
  ASSERT_TRUE(call(list_input(".")).resolved);  // picks the folder
  const bool root = ::geteuid() == 0;
  struct Case {
    std::string name;
    unsigned mode;
    bool hard_link;  // a second name elsewhere in the folder
    bool in_place;   // written where it is
  };
  const Case cases[] = {
      {"private.txt", 0600, false, false},
      {"shared.txt", 0664, false, false},
      {"script.sh", 0750, false, false},
      {"linked.txt", 0640, true, true},
      // A write where it is drops the set-id bits of a writer without the privilege to keep them;
      // a new file would keep them over content they were never given to.
      {"set-id.sh", 04755, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::path target = folder_ / c.name;
    write_text(target, std::string(1008, 'o'), c.mode);
    // As root, an owner other than the writer, which the replacement keeps.
    if (root) {
      ASSERT_EQ(::chown(target.c_str(), 4242, 4343), 0);
    }
    // After the change of owner, which clears set-id bits.
    ASSERT_EQ(::chmod(target.c_str(), c.mode), 0);
    stdfs::path other = folder_ / "other" / c.name;
    if (c.hard_link) stdfs::create_hard_link(target, other);
    struct stat before = status_of(target);

    EXPECT_EQ(call(write_input(c.name, "new content\n")), CommandReply::resolve("Wrote " + c.name));
    EXPECT_EQ(read_text(target), "new content\n");
    struct stat after = status_of(target);
    // (As root the set-id bits stay on a write where the file is.)
    EXPECT_EQ(after.st_mode, root ? before.st_mode : before.st_mode & ~S_ISUID);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    if (c.in_place) {
      // Written where it is: every name of the file sees the new content.
      EXPECT_EQ(after.st_ino, before.st_ino);
      if (c.hard_link) {
        EXPECT_EQ(read_text(other), "new content\n");
      }
    } else {
      EXPECT_NE(after.st_ino, before.st_ino);
    }
  }
  // A new file is made with the usual creation mode.
  mode_t mask = ::umask(027);
  EXPECT_EQ(call(write_input("fresh.txt", "x")), CommandReply::resolve("Wrote fresh.txt"));
  ::umask(mask);
  EXPECT_EQ(mode_of(folder_ / "fresh.txt"), 0640u);
  // No temporary file is left beside them.
  for (const auto& name : names_in(folder_)) EXPECT_FALSE(name.ends_with(".tmp")) << name;
}

// The inode flags (chattr) of a file, or none where its file system keeps none.
std::optional<unsigned> inode_flags_of(const stdfs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  int flags = 0;
  int rc = ::ioctl(fd, FS_IOC_GETFLAGS, &flags);
  ::close(fd);
  if (rc != 0) return std::nullopt;
  return static_cast<unsigned>(flags);
}

// Sets and clears inode flags of a file; whether it could.
bool change_inode_flags(const stdfs::path& path, unsigned set, unsigned clear) {
  auto flags = inode_flags_of(path);
  if (!flags) return false;
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  int wanted = static_cast<int>((*flags | set) & ~clear);
  int rc = ::ioctl(fd, FS_IOC_SETFLAGS, &wanted);
  ::close(fd);
  return rc == 0 && inode_flags_of(path) == static_cast<unsigned>(wanted);
}

// The value of an extended attribute of a file, or none when it has no such attribute.
std::optional<std::string> attribute_of(const stdfs::path& path, const std::string& name) {
  char value[4096];
  ssize_t size = ::lgetxattr(path.c_str(), name.c_str(), value, sizeof value);
  if (size < 0) return std::nullopt;
  return std::string(value, static_cast<std::size_t>(size));
}

// The bytes of a POSIX ACL as the system.posix_acl_* attributes hold them (acl(5)): a version, then
// (tag, permissions, id) entries, little-endian, in tag order.
struct AclEntry {
  std::uint16_t tag;  // 0x01 owner, 0x02 named user, 0x04 owning group, 0x10 mask, 0x20 others
  std::uint16_t permissions;
  std::uint32_t id = 0xFFFFFFFF;  // the named user's id
};
std::string acl_bytes(const std::vector<AclEntry>& entries) {
  std::string bytes;
  auto put = [&](std::uint32_t value, int size) {
    for (int i = 0; i < size; ++i) bytes += static_cast<char>((value >> (8 * i)) & 0xFF);
  };
  put(2, 4);
  for (const auto& entry : entries) {
    put(entry.tag, 2);
    put(entry.permissions, 2);
    put(entry.id, 4);
  }
  return bytes;
}

// The ordinary user the tests act as, or grant access to.
constexpr unsigned kNobody = 65534;

// The test runs itself again with the fault-injection library loaded and told to fail every
// write under the folder's `full` with ENOSPC, as on a full file system mounted there; that run
// works in this run's folder and answers for the writes, this one for what they left.
TEST_F(AgentFiles, AWriteThatFailsOnAFullFileSystemLeavesTheTargetAsItWas) {
  const std::string no_space = failed("No space left on device (os error 28)");
  const std::vector<std::string> paths = {"full/kept.txt", "full/tagged.txt", "full/new.txt"};
  if (const char* chat = std::getenv("ORVANE_TEST_CHAT_FOLDER")) {
    app_.on_pick([chat](const std::string&) {
      return std::optional<agent::PickedFolder>({agent::PickedFolder::Form::Path, chat});
    });
    for (const auto& path : paths) {
      EXPECT_EQ(call(write_input(path, "replacement\n")), CommandReply::resolve(no_space)) << path;
    }
    return;
  }

  stdfs::path full = folder_ / "full";
  std::string old_bytes;
  for (int i = 0; old_bytes.size() < 1008; ++i) old_bytes += "line " + std::to_string(i) + "\n";
  old_bytes.resize(1008);
  // A file with extended attributes and an ACL, which the new file takes over, is replaced as well.
  const std::vector<std::pair<std::string, std::string>> attributes = {
      {"user.tag", "blue"},
      {"system.posix_acl_access", acl_bytes({{0x01, 6}, {0x02, 6, kNobody}, {0x04, 4}, {0x10, 6}, {0x20, 0}})}};
  const std::vector<std::string> kept = {"kept.txt", "tagged.txt"};
  std::vector<struct stat> before;
  for (const auto& name : kept) {
    write_text(full / name, old_bytes, 0640);
    ASSERT_EQ(::chmod((full / name).c_str(), 0640), 0);
    if (name == "tagged.txt") {
      for (const auto& [attribute, value] : attributes) {
        if (::setxattr((full / name).c_str(), attribute.c_str(), value.data(), value.size(), 0) != 0) {
          std::printf("%s without %s: the file system keeps no such attribute\n", name.c_str(), attribute.c_str());
        }
      }
    }
    before.push_back(status_of(full / name));
  }
  auto had_attribute = [&](const std::string& name) { return attribute_of(full / "tagged.txt", name); };
  std::vector<std::optional<std::string>> attributes_before;
  for (const auto& entry : attributes) attributes_before.push_back(had_attribute(entry.first));
  auto listed = names_in(full);

  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  RunOptions options;
  options.env = fault_injection_env(
      {{"ORVANE_FAULT_PROGRAM", program_invocation_short_name}, {"ORVANE_FAULT_FAIL", "write-under:" + full.string()}});
  options.env["ORVANE_TEST_CHAT_FOLDER"] = folder_.string();
  auto run = testing::run(stdfs::read_symlink("/proc/self/exe"),
                          {std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()}, options);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("[  PASSED  ] 1 test"), std::string::npos) << run.out;

  // The old file byte for byte, the same file with its mode and attributes, and nothing left
  // beside it.
  for (std::size_t i = 0; i < kept.size(); ++i) {
    SCOPED_TRACE(kept[i]);
    EXPECT_EQ(read_text(full / kept[i]), old_bytes);
    struct stat after = status_of(full / kept[i]);
    EXPECT_EQ(after.st_ino, before[i].st_ino);
    EXPECT_EQ(after.st_mode, before[i].st_mode);
  }
  for (std::size_t i = 0; i < attributes.size(); ++i) {
    EXPECT_EQ(had_attribute(attributes[i].first), attributes_before[i]) << attributes[i].first;
  }
  EXPECT_EQ(names_in(full), listed);
}

// A write needs what a write where the file is needs: the folder's permission to take a new entry
// never stands in for the file's own. The test runs itself again as an ordinary user (nobody), who
// owns a folder inside the chat folder; that run answers for the replies, this one for what the
// writes left. A row whose flags the file system (or the test's privileges) cannot set is left out.
TEST_F(AgentFiles, AWriteIsRefusedWhereTheFileItselfMayNotBeWritten) {
  const std::string denied = failed("Permission denied (os error 13)");
  const std::string not_permitted = failed("Operation not permitted (os error 1)");
  struct Case {
    std::string name;
    unsigned mode;
    unsigned owner;
    unsigned flags;
    std::string expected;
  };
  const Case cases[] = {
      {"read-only.txt", 0444, kNobody, 0, denied},  // the user's own file, made read-only
      {"others.txt", 0644, 0, 0, denied},           // another user's file
      {"immutable.txt", 0644, kNobody, FS_IMMUTABLE_FL, not_permitted},
      {"append-only.txt", 0644, kNobody, FS_APPEND_FL, not_permitted},
  };
  auto flags_set = [](const stdfs::path& path, unsigned flags) {
    auto held = inode_flags_of(path);
    return flags == 0 || (held && (*held & flags) == flags);
  };
  if (const char* chat = std::getenv("ORVANE_TEST_CHAT_FOLDER")) {
    app_.on_pick([chat](const std::string&) {
      return std::optional<agent::PickedFolder>({agent::PickedFolder::Form::Path, chat});
    });
    for (const auto& c : cases) {
      if (!flags_set(stdfs::path(chat) / "mine" / c.name, c.flags)) continue;
      EXPECT_EQ(call(write_input("mine/" + c.name, "replacement\n")), CommandReply::resolve(c.expected)) << c.name;
    }
    return;
  }
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to make another user's files and to run as an ordinary user";

  stdfs::path mine = folder_ / "mine";
  stdfs::create_directories(mine);
  ASSERT_EQ(::chmod(tmp_.path().c_str(), 0755), 0);
  ASSERT_EQ(::chown(mine.c_str(), kNobody, kNobody), 0);
  struct ClearFlags {
    std::vector<std::pair<stdfs::path, unsigned>> set;
    ~ClearFlags() {
      for (const auto& [path, flags] : set) change_inode_flags(path, 0, flags);
    }
  } clear_flags;
  std::vector<std::pair<const Case*, struct stat>> checked;
  for (const auto& c : cases) {
    stdfs::path target = mine / c.name;
    write_text(target, "old bytes\n", c.mode);
    ASSERT_EQ(::chmod(target.c_str(), c.mode), 0);
    ASSERT_EQ(::chown(target.c_str(), c.owner, c.owner), 0);
    if (c.flags != 0) {
      if (!change_inode_flags(target, c.flags, 0)) {
        std::printf("left out %s: the flags cannot be set here\n", c.name.c_str());
        continue;
      }
      clear_flags.set.emplace_back(target, c.flags);
    }
    checked.emplace_back(&c, status_of(target));
  }
  auto listed = names_in(mine);

  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  RunOptions options;
  options.uid = kNobody;
  options.env["ORVANE_TEST_CHAT_FOLDER"] = folder_.string();
  auto run = testing::run(stdfs::read_symlink("/proc/self/exe"),
                          {std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()}, options);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("[  PASSED  ] 1 test"), std::string::npos) << run.out;

  for (const auto& [c, before] : checked) {
    SCOPED_TRACE(c->name);
    stdfs::path target = mine / c->name;
    EXPECT_EQ(read_text(target), "old bytes\n");
    struct stat after = status_of(target);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
  }
  EXPECT_EQ(names_in(mine), listed);
}

// Extended attributes and ACLs say who may use a file and how: a write leaves them as they were,
// and gives a file none it did not have.
TEST_F(AgentFiles, AWriteKeepsTheExtendedAttributesAndACLsOfTheFile) {
  ASSERT_TRUE(call(list_input(".")).resolved);  // picks the folder
  write_text(folder_ / "probe", "");
  if (::setxattr((folder_ / "probe").c_str(), "user.probe", "1", 1, 0) != 0) {
    GTEST_SKIP() << "the file system of " << folder_ << " keeps no user extended attributes";
  }
  stdfs::remove(folder_ / "probe");
  // Owner rw, nobody rw, owning group r, others nothing.
  const std::string shared_acl = acl_bytes({{0x01, 6}, {0x02, 6, kNobody}, {0x04, 4}, {0x10, 6}, {0x20, 0}});
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> attributes;
    unsigned flags;
  };
  const Case cases[] = {
      {"tagged.txt", {{"user.tag", "blue"}, {"user.empty", ""}}, 0},
      {"shared.txt", {{"system.posix_acl_access", shared_acl}}, 0},
      {"both.txt", {{"user.tag", "green"}, {"system.posix_acl_access", shared_acl}}, 0},
      {"no-dump.txt", {}, FS_NODUMP_FL},
  };
  ASSERT_EQ(::chmod(tmp_.path().c_str(), 0755), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::path target = folder_ / c.name;
    write_text(target, "old bytes\n", 0640);
    for (const auto& [name, value] : c.attributes) {
      ASSERT_EQ(::setxattr(target.c_str(), name.c_str(), value.data(), value.size(), 0), 0) << name;
    }
    if (c.flags != 0 && !change_inode_flags(target, c.flags, 0)) {
      std::printf("no inode flags for %s: the file system keeps none\n", c.name.c_str());
      continue;
    }
    struct stat before = status_of(target);

    EXPECT_EQ(call(write_input(c.name, "new content\n")), CommandReply::resolve("Wrote " + c.name));
    EXPECT_EQ(read_text(target), "new content\n");
    for (const auto& [name, value] : c.attributes) EXPECT_EQ(attribute_of(target, name), value) << name;
    EXPECT_EQ(status_of(target).st_mode, before.st_mode);
    if (c.flags != 0) {
      auto flags = inode_flags_of(target);
      ASSERT_TRUE(flags);
      EXPECT_EQ(*flags & c.flags, c.flags);
    }
  }
  // The user the ACL names may still write the file.
  RunOptions as_nobody;
  as_nobody.uid = kNobody;
  auto writable = testing::run("/bin/sh", {"-c", "test -w \"$0\"", (folder_ / "shared.txt").string()}, as_nobody);
  EXPECT_EQ(writable.status, 0) << writable.err;

  // A folder whose default ACL came after its file: the file, which had no ACL, gets none.
  stdfs::path inherits = folder_ / "inherits";
  stdfs::create_directories(inherits);
  write_text(inherits / "plain.txt", "old bytes\n", 0640);
  ASSERT_EQ(::chmod((inherits / "plain.txt").c_str(), 0640), 0);
  ASSERT_EQ(::setxattr(inherits.c_str(), "system.posix_acl_default", shared_acl.data(), shared_acl.size(), 0), 0);
  EXPECT_EQ(call(write_input("inherits/plain.txt", "new content\n")),
            CommandReply::resolve("Wrote inherits/plain.txt"));
  EXPECT_EQ(read_text(inherits / "plain.txt"), "new content\n");
  EXPECT_EQ(attribute_of(inherits / "plain.txt", "system.posix_acl_access"), std::nullopt);
  EXPECT_EQ(mode_of(inherits / "plain.txt"), 0640u);

  for (const auto& name : names_in(folder_)) EXPECT_FALSE(name.ends_with(".tmp")) << name;
  for (const auto& name : names_in(inherits)) EXPECT_FALSE(name.ends_with(".tmp")) << name;
}

TEST_F(AgentFiles, WriteFileRefusals) {
  std::size_t dialogs = app_.dialog_count();
  // Gets the folder consent out of the way, so the count taken next changes only if a write
  // approval is shown.
  ASSERT_EQ(call(list_input(".")).resolved, true);  // picks the folder
  dialogs = app_.dialog_count();
  const std::string too_large = failed("Operation is too large to display in full. Use a smaller write or command");
  struct Case {
    std::string path;
    std::string content;
    std::string expected;
  };
  // These writes fail before the user is asked. The 12001 bytes are one over the content limit.
  // The 2000 letters are far below it, but wrapped at 80 columns they take 25 rows, more than the
  // dialog can show in full.
  const Case cases[] = {
      {"big.txt", std::string(12001, 'x'), failed("File content exceeds 12KB")},
      {"../big.txt", std::string(12001, 'x'), failed("File content exceeds 12KB")},  // size first
      {"new/file.txt", "x", failed(kMissing)},
      {"sub", "x", failed("Write only regular files")},
      {".", "x", failed("Write only regular files")},
      {"link-in", "x", failed("Write only regular files")},
      {"file-out", "x", failed(kLeaves)},
      {"link-out/new.txt", "x", failed(kLeaves)},
      {"wide.txt", std::string(2000, 'w'), too_large},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(write_input(c.path, c.content)), CommandReply::resolve(c.expected)) << c.path;
  }
  EXPECT_EQ(app_.dialog_count(), dialogs);  // none of them was shown
  // A missing parent directory is reported and not created along the way.
  EXPECT_FALSE(stdfs::exists(folder_ / "new"));
  EXPECT_FALSE(stdfs::exists(folder_ / "big.txt"));
  EXPECT_EQ(read_text(tmp_ / "outside" / "secret.txt"), "secret");
}

TEST_F(AgentFiles, WriteFileLineLimitWithTheHeader) {
  std::string ten;
  for (int i = 1; i <= 10; ++i) ten += (i > 1 ? "\n" : "") + std::string("line ") + std::to_string(i);
  const std::string too_large = failed("Operation is too large to display in full. Use a smaller write or command");
  EXPECT_EQ(call(write_input("ten.txt", ten)), CommandReply::resolve("Wrote ten.txt"));
  EXPECT_EQ(call(write_input("eleven.txt", ten + "\nline 11")), CommandReply::resolve(too_large));
  // The final line break opens an eleventh, empty row, so this is refused just like eleven lines
  // of text.
  EXPECT_EQ(call(write_input("ten-lf.txt", ten + "\n")), CommandReply::resolve(too_large));
  // A long line wraps in the dialog and is written as sent.
  std::string long_line(200, 'L');
  EXPECT_EQ(call(write_input("long.txt", long_line)), CommandReply::resolve("Wrote long.txt"));
  // 200 letters wrap as 80 + 80 + 40. The breaks exist in the dialog alone; the file check below
  // finds the line whole.
  EXPECT_NE(last_message().find(std::string(80, 'L') + "\n" + std::string(80, 'L') + "\n" + std::string(40, 'L')),
            std::string::npos);
  EXPECT_EQ(read_text(folder_ / "long.txt"), long_line);
}

// Quotes, tabs, backslashes and the invisible U+200B are escaped in the approval text, so the user
// can see what the names hold. The reply and the path on disk keep the raw names; a backslash is
// an ordinary character in a POSIX file name.
TEST_F(AgentFiles, OddFolderNamesAreEscapedInTheDialog) {
  stdfs::path odd = tmp_ / "it's \"odd\"\tdir\xE2\x80\x8B";
  stdfs::create_directories(odd);
  app_.on_pick([&](const std::string&) {
    return std::optional<agent::PickedFolder>({agent::PickedFolder::Form::Path, odd.string()});
  });
  EXPECT_EQ(call(write_input("a\\b.txt", "x")), CommandReply::resolve("Wrote a\\b.txt"));
  // The temporary directory is resolved first because the dialog shows the canonical folder; the
  // escaped spelling of the last component is then added by hand.
  std::string shown_folder = stdfs::canonical(tmp_.path()).string() + "/it\\'s \\\"odd\\\"\\tdir\\u{200b}";
  EXPECT_EQ(last_message(), "Folder: " + shown_folder +
                                "\nFile: a\\\\b.txt\n1 bytes. Existing content will be "
                                "replaced.\n\nx");
  EXPECT_EQ(read_text(odd / "a\\b.txt"), "x");
}

// A slash after a regular file's name is an error for reading, listing and writing alike, and is
// not quietly dropped. The two reads of the files confirm that the refused writes changed nothing;
// the same slash after a real directory is accepted.
TEST_F(AgentFiles, AFinalSlashAsksForADirectory) {
  EXPECT_EQ(call(read_input("notes.txt/")), CommandReply::resolve(failed(kNotDirectory)));
  EXPECT_EQ(call(list_input("notes.txt/")), CommandReply::resolve(failed(kNotDirectory)));
  EXPECT_EQ(call(write_input("notes.txt/", "replaced")), CommandReply::resolve(failed(kNotDirectory)));
  EXPECT_EQ(call(write_input("sub/inner.txt/", "replaced")), CommandReply::resolve(failed(kNotDirectory)));
  EXPECT_EQ(read_text(folder_ / "notes.txt"), "hello");
  EXPECT_EQ(read_text(folder_ / "sub" / "inner.txt"), "inner");
  EXPECT_EQ(call(list_input("sub/")), CommandReply::resolve("inner.txt"));
}

TEST_F(AgentFiles, ANameSwappedForALinkOutsideIsNeverFollowed) {
  // A second thread, standing for another process in the folder, keeps exchanging a name between
  // an entry inside and a link to the same kind of entry outside while the page reads, lists and
  // writes through that name.
  stdfs::create_directories(tmp_ / "outside" / "dir");
  write_text(tmp_ / "outside" / "dir" / "inner.txt", "secret");
  write_text(tmp_ / "outside" / "dir" / "only-outside", "secret");
  stdfs::create_directories(folder_ / "race-dir");
  write_text(folder_ / "race-dir" / "inner.txt", "inside");
  stdfs::create_directory_symlink(tmp_ / "outside" / "dir", folder_ / "race-dir-alt");
  write_text(folder_ / "race.txt", "inside");
  stdfs::create_symlink(tmp_ / "outside" / "secret.txt", folder_ / "race.txt-alt");
  ASSERT_TRUE(call(list_input(".")).resolved);  // picks the folder

  struct Case {
    std::string swapped;  // exchanged with swapped + "-alt"
    std::string path;     // what the page names
    std::optional<std::string> listed;
  };
  // The first case swaps the file itself, the second a directory in the middle of the path, so
  // both the last step and an earlier one are put under pressure.
  const Case cases[] = {
      {"race.txt", "race.txt", std::nullopt},
      {"race-dir", "race-dir/inner.txt", "race-dir"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::atomic<bool> stop = false;
    // The exchange is a single atomic step, so the name exists at every moment and a missing-file
    // error is not among the accepted answers. A failed ASSERT in here ends just this thread's
    // function.
    std::thread swapper([&] {
      std::string a = (folder_ / c.swapped).string(), b = a + "-alt";
      while (!stop) ASSERT_EQ(::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE), 0);
    });
    int wrote = 0;
    for (int i = 0; i < 200; ++i) {
      auto written = call(write_input(c.path, "written"));
      if (written.text == "Wrote " + c.path) ++wrote;
      // A write may succeed, be refused because the link leads outside, or be refused because the
      // target changed between the question and the write. Any other answer fails the test.
      EXPECT_TRUE(written.text == "Wrote " + c.path || written == CommandReply::resolve(failed(kLeaves)) ||
                  written == CommandReply::resolve(failed("File target changed during approval")))
          << written.text;
      auto read = call(read_input(c.path));
      // The word secret is found only in the outside files, so its appearance would mean that the
      // link was followed. A refused read is acceptable.
      EXPECT_EQ(read.text.find("secret"), std::string::npos) << read.text;
      if (c.listed) {
        auto listed = call(list_input(*c.listed));
        EXPECT_EQ(listed.text.find("only-outside"), std::string::npos) << listed.text;
      }
    }
    // The thread has to be stopped and joined before the loop body ends, since destroying a
    // joinable thread terminates the program. The checks inside the loop are EXPECTs for that
    // reason.
    stop = true;
    swapper.join();
    // Keeps the test from passing emptily: if every write were refused, the outside files would be
    // unchanged without proving much.
    EXPECT_GT(wrote, 0);
    EXPECT_EQ(read_text(tmp_ / "outside" / "secret.txt"), "secret");
    EXPECT_EQ(read_text(tmp_ / "outside" / "dir" / "inner.txt"), "secret");
  }
}

TEST_F(AgentFiles, ATargetChangedDuringApprovalIsNotWritten) {
  // Picks the folder now, so the handler below runs for the write approval and not already for the
  // consent.
  ASSERT_TRUE(call(list_input(".")).resolved);
  struct Case {
    const char* name;
    stdfs::path link_to;
    std::string expected;
  };
  // A link to another place inside the folder is still refused, because the approved target is no
  // longer the one the path names. A link leading outside gets the message for leaving the folder.
  const Case cases[] = {
      {"swapped for a link inside", folder_ / "other", failed("File target changed during approval")},
      {"swapped for a link outside", tmp_ / "outside", failed(kLeaves)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts every case with an empty real directory, so a target.txt found later can only come
    // from this write.
    stdfs::remove_all(folder_ / "sub");
    stdfs::create_directories(folder_ / "sub");
    app_.on_message([&](const agent::MessageDialog&) {
      // While the user decides, the folder is moved away and a link takes its name.
      stdfs::rename(folder_ / "sub", folder_ / "sub-old");
      stdfs::create_directory_symlink(c.link_to, folder_ / "sub");
      return agent::DialogAnswer::Yes;
    });
    EXPECT_EQ(call(write_input("sub/target.txt", "data")), CommandReply::resolve(c.expected));
    // Neither the moved directory nor the place the link points to may receive the file.
    EXPECT_FALSE(stdfs::exists(folder_ / "sub-old" / "target.txt"));
    EXPECT_FALSE(stdfs::exists(c.link_to / "target.txt"));
    // Removes the link and not its target. It has to go first, since a directory cannot be renamed
    // over a link.
    stdfs::remove(folder_ / "sub");
    stdfs::rename(folder_ / "sub-old", folder_ / "sub");
  }
}

}  // namespace
}  // namespace orvane::testing
