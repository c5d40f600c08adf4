// The chat folder, path confinement and the file operations on real trees.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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

class AgentFiles : public ::testing::Test {
 protected:
  AgentFiles() : app_(tmp_ / "data", make_tree()) {}

  stdfs::path make_tree() {
    stdfs::path chat = tmp_ / "chat";
    stdfs::create_directories(chat / "sub");
    stdfs::create_directories(chat / "other");
    stdfs::create_directories(tmp_ / "outside");
    write_text(chat / "notes.txt", "hello");
    write_text(chat / "sub" / "inner.txt", "inner");
    write_text(tmp_ / "outside" / "secret.txt", "secret");
    stdfs::create_directory_symlink("sub", chat / "link-in");
    stdfs::create_directory_symlink(tmp_ / "outside", chat / "link-out");
    stdfs::create_symlink(tmp_ / "outside" / "secret.txt", chat / "file-out");
    stdfs::create_symlink(tmp_ / "nowhere", chat / "dangling");
    folder_ = stdfs::canonical(chat);
    return chat;
  }
  void SetUp() override { app_.state().set_account("user-a"); }

  CommandReply call(const std::string& input) {
    return call_tool(app_, tool_arguments(input, "call-" + std::to_string(++calls_)));
  }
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
const std::string kMissing = "No such file or directory (os error 2)";
const std::string kNotDirectory = "Not a directory (os error 20)";

TEST_F(AgentFiles, ResolvePathTable) {
  struct Case {
    std::string relative;
    bool allow_missing;
    std::string expected;  // a path below the folder ("=" prefix), or the failure message
  };
  std::string long_ok;
  for (int i = 0; i < 2043; ++i) long_ok += "./";
  long_ok += "/notes.txt";
  ASSERT_EQ(long_ok.size(), 4096u);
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
    SCOPED_TRACE(c.relative.size() > 60 ? c.relative.substr(0, 60) + "..." : c.relative);
    auto resolved = agent::resolve_path(folder_, c.relative, c.allow_missing);
    if (!c.expected.empty() && c.expected[0] == '=') {
      ASSERT_TRUE(resolved) << resolved.error().text;
      std::string below = c.expected.substr(1);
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
  EXPECT_EQ(app_.dialog_count(), 6u);
}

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
  for (int i = 0; i < 100; ++i)
    write_text(folder_ / "long" / (std::string(3, char('a' + i / 26)) + char('a' + i % 26) + std::string(196, 'n')),
               "");
  auto listing = call(list_input("long"));
  EXPECT_EQ(listing.text.size(), 12000u);
  // Names that are not UTF-8 are shown with the replacement character.
  stdfs::create_directories(folder_ / "odd");
  write_text(folder_ / "odd" / "bad\xFFname", "");
  EXPECT_EQ(call(list_input("odd")), CommandReply::resolve("bad\xEF\xBF\xBDname"));
}

TEST_F(AgentFiles, ReadFile) {
  std::string big(20000, 'r');
  write_text(folder_ / "big.txt", big);
  write_text(folder_ / "cut.txt", std::string(11999, 'a') + "\xC3\xA9");
  write_text(folder_ / "bad.txt", "ok\xFF\xFEok");
  EXPECT_EQ(call(read_input("big.txt")), CommandReply::resolve(std::string(12000, 'r')));
  EXPECT_EQ(call(read_input("cut.txt")), CommandReply::resolve(std::string(11999, 'a') + "\xEF\xBF\xBD"));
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
  EXPECT_EQ(app_.dialogs().back(), (ShownDialog{"Allow Tovin to write this file?",
                                                "Folder: " + folder_.string() +
                                                    "\nFile: new.txt\n10 bytes. Existing content will be "
                                                    "replaced.\n\ncol1\\tcol2\n",
                                                agent::DialogButtons::YesNo}));
  // The page's path is answered as sent; an existing file is replaced.
  EXPECT_EQ(call(write_input("./link-in//inner.txt", "replaced")), CommandReply::resolve("Wrote ./link-in//inner.txt"));
  EXPECT_EQ(read_text(folder_ / "sub" / "inner.txt"), "replaced");
  EXPECT_EQ(call(write_input("empty.txt", "")), CommandReply::resolve("Wrote empty.txt"));
  EXPECT_EQ(stdfs::file_size(folder_ / "empty.txt"), 0u);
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
  };
  const Case cases[] = {
      {"private.txt", 0600, false},
      {"shared.txt", 0664, false},
      {"script.sh", 0750, false},
      {"linked.txt", 0640, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::path target = folder_ / c.name;
    write_text(target, std::string(1008, 'o'), c.mode);
    ASSERT_EQ(::chmod(target.c_str(), c.mode), 0);
    // As root, an owner other than the writer, which the replacement keeps.
    if (root) {
      ASSERT_EQ(::chown(target.c_str(), 4242, 4343), 0);
    }
    stdfs::path other = folder_ / "other" / c.name;
    if (c.hard_link) stdfs::create_hard_link(target, other);
    struct stat before = status_of(target);

    EXPECT_EQ(call(write_input(c.name, "new content\n")), CommandReply::resolve("Wrote " + c.name));
    EXPECT_EQ(read_text(target), "new content\n");
    struct stat after = status_of(target);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    if (c.hard_link) {
      // Written where it is: every name of the file sees the new content.
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_EQ(read_text(other), "new content\n");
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

// The test runs itself again with the fault-injection library loaded and told to fail every
// write under the folder's `full` with ENOSPC, as on a full file system mounted there; that run
// works in this run's folder and answers for the writes, this one for what they left.
TEST_F(AgentFiles, AWriteThatFailsOnAFullFileSystemLeavesTheTargetAsItWas) {
  const std::string no_space = failed("No space left on device (os error 28)");
  const std::vector<std::string> paths = {"full/kept.txt", "full/new.txt"};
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
  write_text(full / "kept.txt", old_bytes, 0640);
  ASSERT_EQ(::chmod((full / "kept.txt").c_str(), 0640), 0);
  struct stat before = status_of(full / "kept.txt");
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

  // The old file byte for byte, the same file with its mode, and nothing left beside it.
  EXPECT_EQ(read_text(full / "kept.txt"), old_bytes);
  struct stat after = status_of(full / "kept.txt");
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(names_in(full), listed);
}

TEST_F(AgentFiles, WriteFileRefusals) {
  std::size_t dialogs = app_.dialog_count();
  ASSERT_EQ(call(list_input(".")).resolved, true);  // picks the folder
  dialogs = app_.dialog_count();
  const std::string too_large = failed("Operation is too large to display in full. Use a smaller write or command");
  struct Case {
    std::string path;
    std::string content;
    std::string expected;
  };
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
  EXPECT_EQ(call(write_input("ten-lf.txt", ten + "\n")), CommandReply::resolve(too_large));
  // A long line wraps in the dialog and is written as sent.
  std::string long_line(200, 'L');
  EXPECT_EQ(call(write_input("long.txt", long_line)), CommandReply::resolve("Wrote long.txt"));
  EXPECT_NE(last_message().find(std::string(80, 'L') + "\n" + std::string(80, 'L') + "\n" + std::string(40, 'L')),
            std::string::npos);
  EXPECT_EQ(read_text(folder_ / "long.txt"), long_line);
}

TEST_F(AgentFiles, OddFolderNamesAreEscapedInTheDialog) {
  stdfs::path odd = tmp_ / "it's \"odd\"\tdir\xE2\x80\x8B";
  stdfs::create_directories(odd);
  app_.on_pick([&](const std::string&) {
    return std::optional<agent::PickedFolder>({agent::PickedFolder::Form::Path, odd.string()});
  });
  EXPECT_EQ(call(write_input("a\\b.txt", "x")), CommandReply::resolve("Wrote a\\b.txt"));
  std::string shown_folder = stdfs::canonical(tmp_.path()).string() + "/it\\'s \\\"odd\\\"\\tdir\\u{200b}";
  EXPECT_EQ(last_message(), "Folder: " + shown_folder +
                                "\nFile: a\\\\b.txt\n1 bytes. Existing content will be "
                                "replaced.\n\nx");
  EXPECT_EQ(read_text(odd / "a\\b.txt"), "x");
}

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
  const Case cases[] = {
      {"race.txt", "race.txt", std::nullopt},
      {"race-dir", "race-dir/inner.txt", "race-dir"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::atomic<bool> stop = false;
    std::thread swapper([&] {
      std::string a = (folder_ / c.swapped).string(), b = a + "-alt";
      while (!stop) ASSERT_EQ(::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE), 0);
    });
    int wrote = 0;
    for (int i = 0; i < 200; ++i) {
      auto written = call(write_input(c.path, "written"));
      if (written.text == "Wrote " + c.path) ++wrote;
      EXPECT_TRUE(written.text == "Wrote " + c.path || written == CommandReply::resolve(failed(kLeaves)) ||
                  written == CommandReply::resolve(failed("File target changed during approval")))
          << written.text;
      auto read = call(read_input(c.path));
      EXPECT_EQ(read.text.find("secret"), std::string::npos) << read.text;
      if (c.listed) {
        auto listed = call(list_input(*c.listed));
        EXPECT_EQ(listed.text.find("only-outside"), std::string::npos) << listed.text;
      }
    }
    stop = true;
    swapper.join();
    EXPECT_GT(wrote, 0);
    EXPECT_EQ(read_text(tmp_ / "outside" / "secret.txt"), "secret");
    EXPECT_EQ(read_text(tmp_ / "outside" / "dir" / "inner.txt"), "secret");
  }
}

TEST_F(AgentFiles, ATargetChangedDuringApprovalIsNotWritten) {
  ASSERT_TRUE(call(list_input(".")).resolved);
  struct Case {
    const char* name;
    stdfs::path link_to;
    std::string expected;
  };
  const Case cases[] = {
      {"swapped for a link inside", folder_ / "other", failed("File target changed during approval")},
      {"swapped for a link outside", tmp_ / "outside", failed(kLeaves)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(folder_ / "sub");
    stdfs::create_directories(folder_ / "sub");
    app_.on_message([&](const agent::MessageDialog&) {
      // While the user decides, the folder is moved away and a link takes its name.
      stdfs::rename(folder_ / "sub", folder_ / "sub-old");
      stdfs::create_directory_symlink(c.link_to, folder_ / "sub");
      return agent::DialogAnswer::Yes;
    });
    EXPECT_EQ(call(write_input("sub/target.txt", "data")), CommandReply::resolve(c.expected));
    EXPECT_FALSE(stdfs::exists(folder_ / "sub-old" / "target.txt"));
    EXPECT_FALSE(stdfs::exists(c.link_to / "target.txt"));
    stdfs::remove(folder_ / "sub");
    stdfs::rename(folder_ / "sub-old", folder_ / "sub");
  }
}

}  // namespace
}  // namespace orvane::testing
