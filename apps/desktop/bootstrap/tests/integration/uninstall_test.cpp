// `uninstall --request <path>` on real installation trees in temporary homes.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>

#include "base/remove_tree.hpp"
#include "base/sha256.hpp"
#include "support/request_fixtures.hpp"
#include "support/test_support.hpp"

namespace orvane::testing {
namespace {

std::string digest_of(const stdfs::path& path) { return crypto::sha256_hex(read_text(path)); }

// An ordinary user for the runs that must not have root's powers over files.
constexpr unsigned kUser = 65534;

// Hands `top` and everything below it to `user` (links themselves, never their targets). Each
// directory is opened from its parent, so trees deeper than a path can name are handed over too.
void give_to_at(int directory, unsigned user) {
  ASSERT_EQ(::fchown(directory, user, user), 0);
  DIR* stream = ::fdopendir(::dup(directory));
  ASSERT_NE(stream, nullptr);
  std::vector<std::string> names;
  while (struct dirent* entry = ::readdir(stream)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(stream);
  for (const std::string& name : names) {
    struct stat status {};
    ASSERT_EQ(::fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW), 0);
    if (S_ISDIR(status.st_mode)) {
      int child = ::openat(directory, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      ASSERT_GE(child, 0);
      give_to_at(child, user);
      ::close(child);
    } else {
      ASSERT_EQ(::fchownat(directory, name.c_str(), user, user, AT_SYMLINK_NOFOLLOW), 0);
    }
  }
}

void give_to(unsigned user, const stdfs::path& top) {
  int directory = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  ASSERT_GE(directory, 0);
  give_to_at(directory, user);
  ::close(directory);
}

// A home with an installation: the release tree under the install root, the desktop entry, the icon
// and the command link outside it, and files of the user's own that nothing may touch.
struct Installation {
  TempDir temp;
  stdfs::path home = temp / "users/u";
  stdfs::path root;
  stdfs::path release;
  stdfs::path desktop_entry = home / ".local/share/applications/com.orvane.desktop";
  stdfs::path icon = home / ".local/share/icons/hicolor/512x512/apps/com.orvane.desktop.png";
  stdfs::path command_link = home / ".local/bin/orvane";
  stdfs::path keep_dir = home / "documents";
  stdfs::path keep_file = home / "documents/notes.txt";

  // By default the install root holds the receipt, as the installer lays it out.
  explicit Installation(const std::string& root_below_home = ".local/share/orvane") {
    root = home / root_below_home;
    release = root / "releases/0.1.54";
    write_text(release / "orvane-desktop", "desktop executable\n", 0755);
    write_text(release / "orvane-cli", "command-line tool\n", 0755);
    stdfs::create_directories(root / "staging");
    stdfs::create_directory_symlink("releases/0.1.54", root / "current");
    write_text(desktop_entry, "[Desktop Entry]\nName=Orvane\n");
    write_text(icon, "PNG");
    write_text(home / ".local/share/applications/other.desktop", "[Desktop Entry]\nName=Other\n");
    stdfs::create_directories(command_link.parent_path());
    stdfs::create_symlink(root / "current/orvane-cli", command_link);
    write_text(keep_file, "my notes\n");
    write_text(home / ".bashrc", "# mine\n");
  }

  Entry file(const stdfs::path& path, bool with_digest = true) const {
    return {path.string(), "file", with_digest ? std::optional(digest_of(path)) : std::nullopt, std::nullopt};
  }
  Entry link(const stdfs::path& path) const {
    return {path.string(), "symlink", std::nullopt, stdfs::read_symlink(path).string()};
  }
  Entry directory(const stdfs::path& path) const { return {path.string(), "directory", std::nullopt, std::nullopt}; }

  stdfs::path receipt_path() const { return home / ".local/share/orvane/install-receipt.json"; }

  // Writes the receipt and a fresh request, and runs the mode.
  RunResult uninstall(const std::vector<Entry>& entries, std::optional<std::string> install_root = std::nullopt,
                      const std::optional<stdfs::path>& cwd = std::nullopt) {
    write_receipt(entries, install_root);
    nonce = fresh_nonce();
    request = write_request(home, "uninstall.json", request_json(home, nonce));
    return run_uninstall(home, request.string(), cwd);
  }

  void write_receipt(const std::vector<Entry>& entries, std::optional<std::string> install_root = std::nullopt) {
    std::string root_text = install_root.value_or(root.string());
    install_receipt(
        home, receipt_json(home, standin("orvane-cli"),
                           {{"installRoot", "\"" + root_text + "\""}, {"installedEntries", entries_json(entries)}}));
  }

  // A fresh request for the receipt as it lies, run by `user`: the whole temporary tree is handed to
  // that user first, and the run gets at most `open_files` descriptors.
  // The paths in `kept_by_root` (not below them) go back to root afterwards.
  RunResult uninstall_as(unsigned user, std::optional<unsigned long> open_files = std::nullopt,
                         const std::vector<stdfs::path>& kept_by_root = {}) {
    nonce = fresh_nonce();
    request = write_request(home, "uninstall.json", request_json(home, nonce));
    give_to(user, temp.path());
    for (const stdfs::path& path : kept_by_root) EXPECT_EQ(::lchown(path.c_str(), 0, 0), 0) << path;
    RunOptions options = home_env(home);
    options.uid = user;
    options.open_files_limit = open_files;
    return run(desktop_exe(), {"uninstall", "--request", request.string()}, options);
  }

  // The request was used up whatever the outcome.
  void expect_request_consumed() const {
    EXPECT_FALSE(entry_exists(request));
    EXPECT_TRUE(entry_exists(nonce_marker(home, nonce)));
  }

  std::string nonce;
  stdfs::path request;
};

// Everything below `dir` except the request directory: path -> type and content or link target.
std::map<std::string, std::string> snapshot(const stdfs::path& dir, const stdfs::path& home) {
  std::map<std::string, std::string> tree;
  for (auto it = stdfs::recursive_directory_iterator(dir); it != stdfs::recursive_directory_iterator(); ++it) {
    const stdfs::path& path = it->path();
    if (path == home / ".orvane") {
      it.disable_recursion_pending();
      continue;
    }
    auto status = stdfs::symlink_status(path);
    std::string what;
    if (stdfs::is_symlink(status)) {
      what = "link " + stdfs::read_symlink(path).string();
    } else if (stdfs::is_directory(status)) {
      what = "directory";
    } else {
      what = "file " + read_text(path);
    }
    tree[stdfs::relative(path, dir).string()] = what;
  }
  return tree;
}

// The installation's whole temporary tree, without the receipt that each run writes anew.
std::map<std::string, std::string> tree_of(const Installation& inst) {
  auto tree = snapshot(inst.temp.path(), inst.home);
  tree.erase(stdfs::relative(inst.receipt_path(), inst.temp.path()).string());
  return tree;
}

TEST(Uninstall, RemovesWhatTheReceiptListsAndNeverFollowsLinks) {
  Installation inst;
  // Links inside the tree that point out of it: to a directory, to a file, and nowhere.
  stdfs::create_directory_symlink(inst.keep_dir, inst.release / "documents");
  stdfs::create_symlink(inst.keep_file, inst.root / "staging/notes.txt");
  stdfs::create_symlink("/nonexistent/orvane", inst.root / "dangling");

  Entry late = inst.file(inst.release / "orvane-cli");
  late.sha256 = std::string(64, '0');  // would drift, but the install root's removal came first
  RunResult result = inst.uninstall({inst.file(inst.desktop_entry), inst.file(inst.icon, false),
                                     inst.link(inst.command_link), inst.directory(inst.root), late});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, "");

  EXPECT_FALSE(entry_exists(inst.desktop_entry));
  EXPECT_FALSE(entry_exists(inst.icon));
  EXPECT_FALSE(entry_exists(inst.command_link));
  EXPECT_FALSE(entry_exists(inst.root));
  EXPECT_FALSE(entry_exists(inst.receipt_path()));
  // What the links pointed to, and everything unlisted, stays.
  EXPECT_EQ(read_text(inst.keep_file), "my notes\n");
  EXPECT_TRUE(stdfs::is_directory(inst.home / ".local/share/applications"));
  EXPECT_TRUE(entry_exists(inst.home / ".local/share/applications/other.desktop"));
  EXPECT_TRUE(stdfs::is_directory(inst.home / ".local/bin"));
  EXPECT_TRUE(stdfs::is_directory(inst.home / ".local/share"));
  EXPECT_TRUE(entry_exists(inst.home / ".bashrc"));
  inst.expect_request_consumed();
}

TEST(Uninstall, ChangesThatAreNotDriftAndDirectoriesThatStay) {
  Installation inst;
  write_text(inst.release / "orvane-desktop", "rewritten after installation\n");
  // Recorded as a file, now a link: handled as the link it is.
  stdfs::remove(inst.release / "orvane-cli");
  stdfs::create_symlink(inst.keep_file, inst.release / "orvane-cli");
  write_text(inst.root / "Orvane.lnk", "shortcut");
  Entry command_link = inst.link(inst.command_link);
  command_link.link_target = inst.root.string() + "//current///orvane-cli";  // differs only by separators
  Entry relinked{(inst.release / "orvane-cli").string(), "file", std::nullopt, inst.keep_file.string()};
  Entry missing = inst.file(inst.desktop_entry);
  stdfs::remove(inst.desktop_entry);

  RunResult result = inst.uninstall({
      missing,                                            // already gone: skipped
      inst.file(inst.release / "orvane-desktop", false),  // no digest: removed whatever it holds
      command_link,                                       // the link goes, its target stays
      relinked,                                           // removed as a link
      {(inst.root / "Orvane.lnk").string(), "shortcut", std::nullopt, std::nullopt},  // by its type on disk
      {(inst.root / "staging").string(), "path-entry", std::nullopt, std::nullopt},   // a directory: stays
      inst.directory(inst.release),                                                   // stays, not the root
  });
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");

  EXPECT_FALSE(entry_exists(inst.release / "orvane-desktop"));
  EXPECT_FALSE(entry_exists(inst.command_link));
  EXPECT_FALSE(entry_exists(inst.release / "orvane-cli"));
  EXPECT_FALSE(entry_exists(inst.root / "Orvane.lnk"));
  EXPECT_EQ(read_text(inst.keep_file), "my notes\n");
  EXPECT_TRUE(stdfs::is_directory(stdfs::symlink_status(inst.root / "staging")));
  EXPECT_TRUE(stdfs::is_directory(stdfs::symlink_status(inst.release)));
  EXPECT_TRUE(stdfs::is_symlink(stdfs::symlink_status(inst.root / "current")));
  // The receipt lay in the install root, which was not listed: phase three removes it.
  EXPECT_FALSE(entry_exists(inst.receipt_path()));
}

// An entry of `kind` at one of the installation's paths, with no digest or link target.
std::function<Entry(const Installation&)> recorded_as(stdfs::path Installation::*where, std::string kind) {
  return [=](const Installation& inst) { return Entry{(inst.*where).string(), kind, std::nullopt, std::nullopt}; };
}

TEST(Uninstall, AllowListRefusalsRemoveNothing) {
  struct Case {
    std::string name;
    std::function<Entry(const Installation&)> entry;
  };
  const std::vector<Case> cases = {
      {"command link recorded as a file", recorded_as(&Installation::command_link, "file")},
      {"desktop entry recorded as a link", recorded_as(&Installation::desktop_entry, "symlink")},
      {"desktop entry as a shortcut", recorded_as(&Installation::desktop_entry, "shortcut")},
      {"icon as a path entry", recorded_as(&Installation::icon, "path-entry")},
      {"command link as a registry entry", recorded_as(&Installation::command_link, "registry-entry")},
      {"applications directory", [](auto& inst) { return inst.directory(inst.home / ".local/share/applications"); }},
      {"a file of the user's",
       [](auto& inst) {
         return Entry{(inst.home / ".bashrc").string(), "file", std::nullopt, std::nullopt};
       }},
      {"a path that climbs out of the install root",
       [](auto& inst) {
         return Entry{inst.root.string() + "/../../../documents/notes.txt", "file", std::nullopt, std::nullopt};
       }},
      {"a relative path",
       [](auto&) {
         return Entry{"documents/notes.txt", "file", std::nullopt, std::nullopt};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installation inst;
    // Allowed entries come first: the refusal still comes before any removal.
    std::vector<Entry> entries = {inst.file(inst.desktop_entry), inst.file(inst.release / "orvane-cli"),
                                  inst.directory(inst.root), c.entry(inst)};
    auto before = tree_of(inst);
    RunResult result = inst.uninstall(entries, std::nullopt, inst.home);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "uninstall-receipt-target-invalid\n");
    EXPECT_EQ(tree_of(inst), before);
    EXPECT_TRUE(entry_exists(inst.receipt_path()));
    inst.expect_request_consumed();
  }
}

// Every listed entry lies inside each of these roots, so without the guard they would go. None is
// the directory that holds the receipt, so the receipt itself is refused before anything is touched.
TEST(Uninstall, InstallRootsOtherThanTheReceiptsDirectoryAreRefused) {
  struct Case {
    std::string name;
    std::function<std::string(const Installation&)> root;
    std::function<std::vector<Entry>(const Installation&)> entries;
  };
  auto notes = [](const Installation& inst) { return std::vector<Entry>{inst.file(inst.keep_file)}; };
  const std::vector<Case> cases = {
      {"relative install root", [](auto&) { return std::string("documents"); },
       [](auto&) {
         return std::vector<Entry>{{"documents/notes.txt", "file", std::nullopt, std::nullopt}};
       }},
      {"file-system root", [](auto&) { return std::string("/"); }, notes},
      {"file-system root written twice", [](auto&) { return std::string("//"); }, notes},
      {"home directory", [](auto& inst) { return inst.home.string(); }, notes},
      {"home directory with a trailing separator", [](auto& inst) { return inst.home.string() + "/"; }, notes},
      {"directory above the home directory", [](auto& inst) { return (inst.temp / "users").string(); }, notes},
      {"home directory reached through ..", [](auto& inst) { return (inst.home / "documents/..").string(); },
       [](auto& inst) {
         return std::vector<Entry>{{(inst.home / "documents/..").string(), "directory", std::nullopt, std::nullopt}};
       }},
      {"link to the home directory",
       [](auto& inst) {
         stdfs::create_directory_symlink(inst.home, inst.temp / "alias");
         return (inst.temp / "alias").string();
       },
       [](auto& inst) { return std::vector<Entry>{inst.file(inst.temp / "alias/documents/notes.txt")}; }},
      {"another directory of the user's", [](auto& inst) { return (inst.home / ".local").string(); },
       [](auto& inst) { return std::vector<Entry>{inst.directory(inst.home / ".local")}; }},
      {"a directory beside the receipt's",
       [](auto& inst) { return (inst.home / ".local/share/applications").string(); },
       [](auto& inst) { return std::vector<Entry>{inst.directory(inst.home / ".local/share/applications")}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installation inst;
    std::string root = c.root(inst);
    std::vector<Entry> entries = c.entries(inst);
    auto before = tree_of(inst);
    RunResult result = inst.uninstall(entries, root, inst.home);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "receipt-invalid\n");
    EXPECT_EQ(tree_of(inst), before);
    EXPECT_EQ(read_text(inst.keep_file), "my notes\n");
    EXPECT_TRUE(entry_exists(inst.receipt_path()));
    inst.expect_request_consumed();
  }
}

// The receipt's directory replaced by a link to the home directory: the home directory is then the
// directory that holds the receipt, and the guard of the recursive removal still refuses it.
TEST(Uninstall, AReceiptDirectoryThatIsTheHomeDirectoryIsNoRootToRemove) {
  Installation inst;
  stdfs::remove_all(inst.root);
  stdfs::create_directory_symlink(inst.home, inst.root);
  std::vector<Entry> entries = {inst.file(inst.keep_file), inst.directory(inst.home)};
  inst.write_receipt(entries, inst.home.string());
  ASSERT_TRUE(entry_exists(inst.home / "install-receipt.json"));
  auto before = tree_of(inst);
  RunResult result = inst.uninstall(entries, inst.home.string());
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "uninstall-receipt-target-invalid\n");
  EXPECT_EQ(tree_of(inst), before);
  EXPECT_EQ(read_text(inst.keep_file), "my notes\n");
  EXPECT_TRUE(entry_exists(inst.home / "install-receipt.json"));
  inst.expect_request_consumed();
}

TEST(Uninstall, ADriftedOrUnreadableEntryStopsTheRun) {
  struct Case {
    std::string name;
    std::function<Entry(Installation&)> entry;  // prepares the tree and gives the entry that stops the run
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"file whose content changed",
       [](auto& inst) {
         Entry entry = inst.file(inst.release / "orvane-desktop");
         write_text(inst.release / "orvane-desktop", "replaced\n");
         return entry;
       },
       "uninstall-target-drifted"},
      {"digest recorded in upper case",
       [](auto& inst) {
         Entry entry = inst.file(inst.release / "orvane-desktop");
         for (char& c : *entry.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return entry;
       },
       "uninstall-target-drifted"},
      {"link that now points elsewhere",
       [](auto& inst) {
         Entry entry = inst.link(inst.command_link);
         stdfs::remove(inst.command_link);
         stdfs::create_symlink(inst.keep_file, inst.command_link);
         return entry;
       },
       "uninstall-target-drifted"},
      {"link recorded without a target",
       [](auto& inst) {
         Entry entry = inst.link(inst.command_link);
         entry.link_target.reset();
         return entry;
       },
       "uninstall-target-drifted"},
      {"file that is now a link",
       [](auto& inst) {
         Entry entry = inst.file(inst.release / "orvane-cli");
         stdfs::remove(inst.release / "orvane-cli");
         stdfs::create_symlink(inst.keep_file, inst.release / "orvane-cli");
         return entry;
       },
       "uninstall-target-drifted"},
      {"path below a file",
       [](auto& inst) {
         return Entry{(inst.release / "orvane-cli/part").string(), "file", std::nullopt, std::nullopt};
       },
       "uninstall-target-read-failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installation inst;
    Entry first = inst.file(inst.desktop_entry);
    Entry stopper = c.entry(inst);
    Entry later = inst.file(inst.icon);
    RunResult result = inst.uninstall({first, stopper, later, inst.directory(inst.root)});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, c.expected + "\n");
    // The entries before it are gone and stay gone; it and everything after it stay, the receipt too.
    EXPECT_FALSE(entry_exists(inst.desktop_entry));
    if (c.expected == "uninstall-target-drifted") {
      EXPECT_TRUE(entry_exists(stopper.path));
    }
    EXPECT_TRUE(entry_exists(inst.icon));
    EXPECT_TRUE(entry_exists(inst.release / "orvane-desktop") || c.name.find("content") != std::string::npos);
    EXPECT_TRUE(stdfs::is_directory(inst.root));
    EXPECT_TRUE(entry_exists(inst.receipt_path()));
    EXPECT_EQ(read_text(inst.keep_file), "my notes\n");
    inst.expect_request_consumed();
  }
}

TEST(Uninstall, ARunAfterAFailureSkipsWhatIsGone) {
  Installation inst;
  Entry changed = inst.file(inst.icon);
  write_text(inst.icon, "edited\n");
  std::vector<Entry> entries = {inst.file(inst.desktop_entry), changed, inst.directory(inst.root)};
  ASSERT_EQ(inst.uninstall(entries).err, "uninstall-target-drifted\n");
  EXPECT_FALSE(entry_exists(inst.desktop_entry));

  // Restored content: the next run with a new request finishes the job.
  write_text(inst.icon, "PNG");
  RunResult second = inst.uninstall(entries);
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_FALSE(entry_exists(inst.icon));
  EXPECT_FALSE(entry_exists(inst.root));
}

// `levels` nested directories below `top`, a file at the bottom, built from descriptors since the
// whole path is longer than a path may be. The deepest directory is read-only.
void make_deep_tree(const stdfs::path& top, int levels) {
  stdfs::create_directories(top);
  int directory = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(directory, 0);
  for (int level = 0; level < levels; ++level) {
    ASSERT_EQ(::mkdirat(directory, "d", 0755), 0);
    int child = ::openat(directory, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(directory);
    ASSERT_GE(child, 0);
    directory = child;
  }
  int file = ::openat(directory, "bottom", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  EXPECT_GE(file, 0);
  ::close(file);
  EXPECT_EQ(::fchmod(directory, 0555), 0);
  ::close(directory);
}

// Releases keep their archive's directory modes, and an ordinary user owns the tree: directories
// without write access and trees deeper than the descriptor limit go all the same.
TEST(Uninstall, AnOrdinaryUserRemovesTheTreesAnUpdateMade) {
  struct Case {
    std::string name;
    std::function<void(const Installation&)> arrange;
  };
  const std::vector<Case> cases = {
      {"read-only directories",
       [](auto& inst) {
         write_text(inst.release / "share/doc/readme", "read me\n");
         ::chmod((inst.release / "share/doc").c_str(), 0555);
         ::chmod((inst.release / "share").c_str(), 0555);
         ::chmod(inst.release.c_str(), 0555);
       }},
      {"directories their owner may not list or enter",
       [](auto& inst) {
         write_text(inst.release / "locked/inner/file", "locked\n");
         write_text(inst.release / "search-only/file", "search only\n");
         ::chmod((inst.release / "locked/inner").c_str(), 0000);
         ::chmod((inst.release / "locked").c_str(), 0000);
         ::chmod((inst.release / "search-only").c_str(), 0111);
       }},
      {"deeper than the descriptor limit", [](auto& inst) { make_deep_tree(inst.release / "deep", 1100); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installation inst;
    c.arrange(inst);
    inst.write_receipt({inst.file(inst.desktop_entry), inst.link(inst.command_link), inst.directory(inst.root)});
    RunResult result = inst.uninstall_as(kUser, 1024);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_FALSE(entry_exists(inst.root));
    if (entry_exists(inst.root)) (void)fs::remove_tree(inst.root);  // too deep for the temporary directory's cleanup
    EXPECT_FALSE(entry_exists(inst.command_link));
    EXPECT_EQ(read_text(inst.keep_file), "my notes\n");
    inst.expect_request_consumed();
  }
}

// The names in `dir` in the order the directory lists them.
std::vector<std::string> listing_order(const stdfs::path& dir) {
  std::vector<std::string> names;
  DIR* stream = ::opendir(dir.c_str());
  if (stream == nullptr) return names;
  while (struct dirent* entry = ::readdir(stream)) names.emplace_back(entry->d_name);
  ::closedir(stream);
  return names;
}

TEST(Uninstall, AFailedRemovalOfTheInstallRootKeepsTheReceiptForTheNextRun) {
  Installation inst;
  std::vector<Entry> entries = {inst.file(inst.desktop_entry), inst.directory(inst.root)};
  inst.write_receipt(entries);
  const std::string receipt = read_text(inst.receipt_path());
  // A directory the user cannot empty, listed after the receipt: a walk in listing order reaches the
  // receipt before the failure.
  for (int i = 0; i < 32; ++i) stdfs::create_directory(inst.root / ("held-" + std::to_string(i)));
  std::vector<std::string> order = listing_order(inst.root);
  auto receipt_at = std::find(order.begin(), order.end(), "install-receipt.json");
  auto held =
      std::find_if(receipt_at, order.end(), [](const std::string& name) { return name.rfind("held-", 0) == 0; });
  ASSERT_NE(held, order.end()) << "no candidate is listed after the receipt";
  for (int i = 0; i < 32; ++i) {
    if ("held-" + std::to_string(i) != *held) stdfs::remove(inst.root / ("held-" + std::to_string(i)));
  }
  const stdfs::path blocker = inst.root / *held;
  write_text(blocker / "file", "held\n");

  RunResult failed = inst.uninstall_as(kUser, std::nullopt, {blocker, blocker / "file"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.err, "uninstall-target-remove-failed\n");
  EXPECT_FALSE(entry_exists(inst.desktop_entry));
  EXPECT_TRUE(entry_exists(blocker / "file"));
  ASSERT_TRUE(entry_exists(inst.receipt_path()));
  EXPECT_EQ(read_text(inst.receipt_path()), receipt);

  // The cause gone (the directory is the user's again), a new request finishes the job.
  RunResult second = inst.uninstall_as(kUser);
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_FALSE(entry_exists(inst.root));
  EXPECT_TRUE(stdfs::is_directory(inst.home / ".local/share"));
  EXPECT_EQ(read_text(inst.keep_file), "my notes\n");
}

// The receipt listed among the entries, before one that stops the run: it stays for the next run.
TEST(Uninstall, AListedReceiptStaysUntilEveryOtherEntryIsGone) {
  Installation inst;
  Entry changed = inst.file(inst.icon);
  write_text(inst.icon, "edited\n");
  std::vector<Entry> entries = {inst.file(inst.receipt_path(), false), changed, inst.directory(inst.root)};
  inst.write_receipt(entries);
  const std::string receipt = read_text(inst.receipt_path());
  RunResult failed = inst.uninstall(entries);
  EXPECT_EQ(failed.err, "uninstall-target-drifted\n");
  ASSERT_TRUE(entry_exists(inst.receipt_path()));
  EXPECT_EQ(read_text(inst.receipt_path()), receipt);

  write_text(inst.icon, "PNG");
  RunResult second = inst.uninstall(entries);
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_FALSE(entry_exists(inst.root));
}

// A directory on the way to a listed entry replaced by a link out of the install root: the entry is
// not looked up through it, and the run stops as for any other change since installation.
TEST(Uninstall, ALinkOnTheWayToAnEntryIsDrift) {
  struct Case {
    std::string name;
    std::function<Entry(const Installation&)> entry;
  };
  const std::vector<Case> cases = {
      {"file below the link", [](auto& inst) { return inst.file(inst.root / "docs/guide.txt"); }},
      {"the link written with a trailing separator",
       [](auto& inst) {
         return Entry{(inst.root / "docs").string() + "/", "directory", std::nullopt, std::nullopt};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installation inst;
    write_text(inst.root / "docs/guide.txt", "the guide\n");
    Entry entry = c.entry(inst);
    stdfs::path outside = inst.home / "mine";
    write_text(outside / "guide.txt", "the guide\n");  // the same bytes: the digest alone cannot tell
    stdfs::remove_all(inst.root / "docs");
    stdfs::create_directory_symlink(outside, inst.root / "docs");

    RunResult result = inst.uninstall({entry, inst.directory(inst.root)});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "uninstall-target-drifted\n");
    EXPECT_EQ(read_text(outside / "guide.txt"), "the guide\n");
    EXPECT_TRUE(stdfs::is_symlink(stdfs::symlink_status(inst.root / "docs")));
    EXPECT_TRUE(entry_exists(inst.receipt_path()));
    inst.expect_request_consumed();
  }
}

}  // namespace
}  // namespace orvane::testing
