// Unpacking, the switch of `current`, rollback, the receipt rewrite and pruning on a real install root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "base/fs.hpp"
#include "base/sha256.hpp"
#include "support/request_fixtures.hpp"
#include "support/update_fixtures.hpp"
#include "update/activate.hpp"
#include "update/apply_update.hpp"
#include "update/health_check.hpp"

namespace orvane::testing {
namespace {

using Kind = TarEntry::Kind;

// Turns a status into one word, so success and failure can be compared in the same EXPECT_EQ and a
// mismatch prints the code that came back instead of a bare false.
std::string code_of(const Status& status) { return status ? "ok" : status.error().code(); }
// An error without a source reads the same as a success here, an empty string, so the tests pair
// it with a check of code_of.
std::string cause_of(const Status& status) { return status ? "" : status.error().source().value_or(""); }

// Environment of the health-check children, for one test.
class ScopedEnv {
 public:
  // The name is held as a pointer and not copied, so it must outlive the guard; the string
  // literals passed below do. An existing value is overwritten.
  ScopedEnv(const char* name, const std::string& value) : name_(name) { ::setenv(name, value.c_str(), 1); }
  // The variable is removed, not put back to an earlier value, so a second guard for the same name
  // inside the first would leave it unset for the rest of the outer scope.
  ~ScopedEnv() { ::unsetenv(name_); }

 private:
  const char* name_;
};

// Gives every test its own install root. activate() packs entries and hands them to
// activate_bytes(), which records the digest; release() and stage() build their paths from that
// digest, so they mean the archive activated last, whether it was accepted or refused.
class Activation : public ::testing::Test {
 protected:
  // The receipt is read in the body because the file exists only once install_ has been made. A
  // test that replaces install_ and compares the receipt has to take this copy again.
  Activation() : install_(make_install(temp_ / "home")) { receipt_before_ = read_text(receipt_path()); }

  // Activates an archive of `entries` as `version`; the archive is written where a download would be.
  Status activate(const std::vector<TarEntry>& entries, const std::string& version = "1.1.0") {
    return activate_bytes(zstd_compress(make_tar(entries)), version);
  }
  // The digest is computed from the bytes as given, so even a damaged archive matches its own
  // digest and any refusal has to come from a later step. The receipt passed on is the one in
  // memory, not the file: after a successful run a test must reload it before activating on top of
  // the new release.
  Status activate_bytes(const std::string& archive, const std::string& version = "1.1.0") {
    sha256_ = crypto::sha256_hex(archive);
    stdfs::path download = update::download_file_path(install_.root, sha256_);
    write_text(download, archive);
    contracts::DesktopArtifactV1 artifact;
    artifact.sha256 = sha256_;
    manifest_ = manifest_record(version, artifact);
    fs::UniqueFd archive_fd(::open(download.c_str(), O_RDONLY | O_CLOEXEC));
    return update::activate(install_.receipt, manifest_, archive_fd.get(), sha256_);
  }
  // The directory name is the version, a hyphen and the first 12 characters of the digest. Until
  // sha256_ is set the name is just "1.1.0-", so a test that needs the path before activating has
  // to set the digest itself.
  stdfs::path release(const std::string& version = "1.1.0") const {
    return install_.releases / (version + "-" + sha256_.substr(0, 12));
  }
  stdfs::path stage(const std::string& version = "1.1.0") const {
    return update::stage_directory_path(install_.releases, version, sha256_);
  }
  stdfs::path receipt_path() const { return install_.root / "install-receipt.json"; }
  // Gives the text of the link, so the tests below compare it with the exact path string that was
  // linked, not with whatever directory it leads to.
  std::optional<std::string> current() const { return link_text(install_.root / "current"); }

  // The state of a refused activation: nothing new, nothing changed.
  void expect_untouched(const std::string& what) {
    EXPECT_EQ(current(), install_.active.string()) << what;
    // The stage and release paths are those of version 1.1.0, the default, so this helper fits
    // activations under that version.
    EXPECT_FALSE(entry_exists(stage())) << what;
    EXPECT_FALSE(entry_exists(release())) << what;
    // Compared byte for byte: a rewrite with the same meaning but another layout would fail as
    // well.
    EXPECT_EQ(read_text(receipt_path()), receipt_before_) << what;
  }

  // Declared before install_, which is constructed from it; members are initialised in this order
  // and destroyed in reverse, so the directory also outlives the layout.
  TempDir temp_;
  InstallLayout install_;
  std::string receipt_before_;
  std::string sha256_;
  contracts::DesktopChannelManifestV1 manifest_;
};

// Under a umask of 077 a file simply created with mode 0755 would end up as 0700, so the mode
// checks hold only if unpacking sets the modes itself.
TEST_F(Activation, UnpacksWithTheReleaseSettings) {
  ::umask(077);
  // A `.` component inside a name and a doubled slash are accepted and collapse, so the files are
  // found as share/data.txt and bin/tool. A name that starts with `./` is refused, as
  // ArchiveAttacks shows.
  auto entries = release_entries("first\n", {
                                                {"share/", Kind::Directory, "", 0750, {}},
                                                {"share/./data.txt", Kind::File, "data", 0640, {}, 1600000000},
                                                {"bin//tool", Kind::File, "tool", 04755, {}},
                                                {"orvane-desktop", Kind::File, "second\n", 0755, {}},
                                                {"notes", Kind::File, "", 01644, {}},
                                            });
  ASSERT_EQ(code_of(activate(entries)), "ok");
  ::umask(022);
  EXPECT_EQ(read_text(release() / "orvane-desktop"), "second\n") << "a later entry overwrites an earlier one";
  EXPECT_EQ(read_text(release() / "share" / "data.txt"), "data");
  EXPECT_EQ(mode_of(release() / "share" / "data.txt"), 0640u);
  EXPECT_EQ(mode_of(release() / "share"), 0750u);
  EXPECT_EQ(mode_of(release() / "bin" / "tool"), 0755u) << "no set-user-ID bit";
  EXPECT_EQ(mode_of(release() / "notes"), 0644u) << "no sticky bit";
  EXPECT_EQ(mode_of(release() / "orvane-cli"), 0755u) << "the umask does not narrow a mode";
  struct stat status {};
  ASSERT_EQ(::stat((release() / "share" / "data.txt").c_str(), &status), 0);
  // The time comes from the entry's last field, not from the moment of unpacking.
  EXPECT_EQ(status.st_mtime, 1600000000);
}

TEST_F(Activation, DamagedArchivesAreRefusedAndTheStageRemoved) {
  std::string good = zstd_compress(make_tar(release_entries()));
  std::string tar = make_tar(release_entries());
  std::string flipped = good;
  // XOR with a nonzero mask is certain to change the byte, whatever it was, and keeps the length,
  // so this differs from the truncated case.
  flipped[flipped.size() / 2] ^= 0x55;
  // A pax record that the reader has to drop would leave the ustar name standing in for the entry's own.
  std::string dropped_name =
      make_tar(release_entries("d\n", {{"lib/" + std::string(120, 'n'), Kind::File, "x", 0644, {}}}));
  // A pax record reads "length path=value", so the match begins at the space after the length. The
  // name has 124 characters, too long for the 100-byte ustar field, and its record is 134 bytes
  // long. Replacing the last digit turns "134 path=" into "13x path=", a length that cannot be
  // parsed.
  std::size_t record = dropped_name.find(" path=lib/");
  ASSERT_NE(record, std::string::npos);
  dropped_name[record - 1] = 'x';
  // For the damaged header, the first 100 bytes (the name) stay and the other 412 of the 512-byte
  // block become `#`. The blocks after it keep their positions, but the checksum field no longer
  // holds a number.
  const std::pair<std::string, std::string> cases[] = {
      {"not zstd", tar},
      {"damaged compressed data", flipped},
      {"truncated stream", good.substr(0, good.size() - 7)},
      // The tar reader is done at the end marker; the stream after it is cut off all the same.
      {"a cut-off frame after the archive", good + zstd_compress(std::string(1024, 'x')).substr(0, 6)},
      {"empty file", ""},
      {"zstd of something else", zstd_compress(std::string(4096, 'x'))},
      {"a damaged tar header", zstd_compress(tar.substr(0, 100) + std::string(412, '#') + tar.substr(512))},
      {"a malformed pax record", zstd_compress(dropped_name)},
  };
  // The cases run on one install root, so the check after each refusal also confirms the starting
  // state of the next case.
  for (const auto& [name, archive] : cases) {
    EXPECT_EQ(code_of(activate_bytes(archive)), "update-extract-failed") << name;
    expect_untouched(name);
  }
}

TEST_F(Activation, AStaleStageIsRemovedFirstOrStopsTheRun) {
  std::string archive = zstd_compress(make_tar(release_entries()));
  // Set by hand because the cases put something at stage() before activate_bytes() runs, and that
  // path depends on the digest.
  sha256_ = crypto::sha256_hex(archive);
  stdfs::path outside = temp_ / "outside";
  struct Case {
    std::string name;
    // Runs after install_ has been replaced. The lambdas capture by reference, so stage() gives
    // the path inside the current case's install root.
    std::function<void()> leave;
    std::string code;
  };
  const Case cases[] = {
      {"files of another archive",
       [&] {
         stdfs::create_directories(stage() / "lib");
         write_text(stage() / "lib" / "stale", "from a refused archive");
       },
       "ok"},
      // What the removal refuses to touch is never unpacked into.
      {"a link to a directory",
       [&] {
         stdfs::create_directories(outside);
         stdfs::create_directory_symlink(outside, stage());
       },
       "update-stage-failed"},
      {"a regular file", [&] { write_text(stage(), "x"); }, "update-stage-failed"},
  };
  int home = 0;
  for (const Case& c : cases) {
    // A fresh root for each case (home-1, home-2, home-3), since a case that succeeds leaves its
    // release behind and the same archive would then be refused as already installed.
    install_ = make_install(temp_ / ("home-" + std::to_string(++home)));
    receipt_before_ = read_text(receipt_path());
    c.leave();
    EXPECT_EQ(code_of(activate_bytes(archive)), c.code) << c.name;
    if (c.code == "ok") {
      // The old file would show up in the release if the new archive were unpacked over the stale
      // stage instead of into an emptied one.
      EXPECT_FALSE(entry_exists(release() / "lib" / "stale")) << c.name;
      EXPECT_FALSE(entry_exists(stage())) << c.name;
    } else {
      EXPECT_EQ(current(), install_.active.string()) << c.name;
      EXPECT_FALSE(entry_exists(release())) << c.name;
      EXPECT_EQ(read_text(receipt_path()), receipt_before_) << c.name;
      // Unpacking through the link would have put the program into this outside directory.
      EXPECT_FALSE(entry_exists(outside / "orvane-desktop")) << c.name;
    }
  }
}

TEST_F(Activation, AStageThatCannotBeMadeIsAnExtractFailure) {
  stdfs::path releases_dir = install_.releases;
  stdfs::rename(releases_dir, temp_ / "moved");
  write_text(releases_dir, "a file where the releases directory belongs");
  // Moving the directory away also leaves `current` dangling, which gives
  // update-current-link-invalid in the test of that link below. The code expected here shows that
  // the failure to make the stage is reported first.
  EXPECT_EQ(code_of(activate(release_entries())), "update-extract-failed");
  EXPECT_EQ(read_text(receipt_path()), receipt_before_);
}

TEST_F(Activation, TheStageMustBeAHealthyRelease) {
  // The required files sit one level too deep. The wrapping directory is not stripped, so the
  // stage has no orvane-desktop at its top and fails the check.
  Status wrapped = activate({{"release/", Kind::Directory, "", 0755, {}},
                             {"release/orvane-desktop", Kind::File, "d", 0755, {}},
                             {"release/install-cli-runtime.mjs", Kind::File, "m", 0644, {}}});
  EXPECT_EQ(code_of(wrapped), "health-check-failed");
  // The prefix of the cause names the phase: "staging" before the switch of `current`, "activated"
  // after it.
  EXPECT_EQ(cause_of(wrapped), "staging health check: health-check-failed");
  expect_untouched("wrapped in a directory");

  {
    // Kept in its own block so that the variable is gone before the activation at the end, which
    // has to succeed.
    ScopedEnv failing("STANDIN_CLI_VERSION_EXIT", "3");
    Status failed = activate(release_entries());
    EXPECT_EQ(code_of(failed), "health-check-failed");
    EXPECT_EQ(cause_of(failed), "staging health check: health-check-failed: exit status: 3");
    expect_untouched("orvane-cli exits 3");
  }

  // Without orvane-cli the runtime script is enough, and nothing is run.
  install_.receipt.cli_path = standin("orvane-cli").string();
  // The archive brings no orvane-cli, so cliPath was pointed at a program outside the release; the
  // check after the switch still runs that path.
  EXPECT_EQ(code_of(activate({{"orvane-desktop", Kind::File, "d", 0755, {}},
                              {"install-cli-runtime.mjs", Kind::File, "m", 0644, {}}})),
            "ok");
}

TEST_F(Activation, ReleaseDirectoriesAreNamedByVersionAndDigest) {
  ASSERT_EQ(code_of(activate(release_entries("one\n"))), "ok");
  stdfs::path first = release();
  // The activation rewrote the receipt file, not this copy. Without the reload the next runs would
  // start from a receipt that names the previous release while `current` already points to the new
  // one.
  install_.receipt = read_install_receipt(install_);
  // The same entries give the same bytes, digest and directory name. The refusal must not remove
  // the directory it ran into, which belongs to the active release.
  EXPECT_EQ(code_of(activate(release_entries("one\n"))), "update-version-exists");
  EXPECT_TRUE(stdfs::exists(first / "orvane-desktop"));

  // The same version from another artifact goes into a second directory and a second entry.
  ASSERT_EQ(code_of(activate(release_entries("two\n"))), "ok");
  EXPECT_NE(release(), first);
  auto receipt = read_install_receipt(install_);
  // Three releases have been active by now, but two are retained: the initial one has dropped out,
  // and the rest stand oldest first.
  ASSERT_EQ(receipt.retained_versions.size(), 2u);
  EXPECT_EQ(receipt.retained_versions[0].version, "1.1.0");
  EXPECT_EQ(receipt.retained_versions[1].version, "1.1.0");
  EXPECT_EQ(receipt.retained_versions[1].path, release().string());

  contracts::DesktopChannelManifestV1 manifest = manifest_;
  // The digest is refused for its form. With -1 as the descriptor there is no archive to read, so
  // the check cannot depend on one.
  EXPECT_EQ(code_of(update::activate(install_.receipt, manifest, -1, "abc")), "artifact-invalid");
}

TEST_F(Activation, CurrentMustBeALinkIntoReleases) {
  stdfs::path current = install_.root / "current";
  stdfs::path elsewhere = temp_ / "elsewhere";
  stdfs::create_directories(elsewhere);
  // A complete copy of a working release, so that its place outside `releases` is what is wrong
  // with it.
  stdfs::copy(install_.active, elsewhere / "release",
              stdfs::copy_options::recursive | stdfs::copy_options::copy_symlinks);
  struct Case {
    std::string name;
    std::function<void()> arrange;
  };
  const Case cases[] = {
      {"missing", [&] { stdfs::remove(current); }},
      {"a regular file", [&] { write_text(current, "x"); }},
      {"a directory", [&] { stdfs::create_directory(current); }},
      {"outside releases", [&] { stdfs::create_symlink(elsewhere / "release", current); }},
      {"dangling", [&] { stdfs::create_symlink(install_.releases / "gone", current); }},
  };
  for (const Case& c : cases) {
    std::error_code error;
    // On a link this removes the link itself and not its target, so the active release survives
    // and each case starts with no `current` at all.
    stdfs::remove_all(current, error);
    c.arrange();
    EXPECT_EQ(code_of(activate(release_entries())), "update-current-link-invalid") << c.name;
    EXPECT_FALSE(entry_exists(release())) << c.name;
    EXPECT_FALSE(entry_exists(stage())) << c.name;
  }
}

TEST_F(Activation, AnInstallRootReachedThroughALinkIsRefused) {
  // The same directory under a second name: `current` is intact, and the symbolic link in the
  // receipt's install root is what gets refused.
  stdfs::path alias = temp_ / "alias";
  stdfs::create_symlink(install_.root, alias);
  install_.receipt.install_root = alias.string();
  EXPECT_EQ(code_of(activate(release_entries())), "update-current-link-invalid");
  EXPECT_EQ(current(), install_.active.string());
}

TEST_F(Activation, ASideLinkThatCannotBeReplacedStopsTheSwitch) {
  // A directory can neither be unlinked like a link nor be replaced by renaming a link over it, so
  // the side link cannot be made and `current` must stay as it is.
  stdfs::create_directory(install_.root / "current.previous");
  EXPECT_EQ(code_of(activate(release_entries())), "update-activate-failed");
  expect_untouched("current.previous is a directory");
  stdfs::remove(install_.root / "current.previous");

  // A `current.next` left by an interrupted switch is replaced.
  stdfs::create_symlink(install_.releases / "whatever", install_.root / "current.next");
  EXPECT_EQ(code_of(activate(release_entries())), "ok");
  EXPECT_EQ(current(), release().string());
  EXPECT_FALSE(entry_exists(install_.root / "current.next"));
}

TEST_F(Activation, HealthChecksThroughCurrentRollBack) {
  stdfs::path outside = temp_ / "outside";
  stdfs::create_directories(outside);
  stdfs::copy_file(standin("orvane-cli"), outside / "orvane-cli");
  install_.receipt.cli_path = (outside / "orvane-cli").string();

  struct Case {
    std::string name;
    // Restricts the failing exit to runs whose path contains this text. The staged copy matches
    // neither value, so the first health check passes and the failure falls after the switch.
    std::string path_part;
    std::string code;
    std::string cause;
  };
  const Case cases[] = {
      {"the receipt's cliPath", "/outside/", "cli-health-check-failed",
       "activated health check: cli-health-check-failed: exit status: 4"},
      {"the release through current", "/current/", "health-check-failed",
       "activated health check: health-check-failed: exit status: 4"},
  };
  for (const Case& c : cases) {
    ScopedEnv code("STANDIN_CLI_VERSION_EXIT", "4");
    ScopedEnv where("STANDIN_CLI_VERSION_EXIT_IF_PATH_HAS", c.path_part);
    Status status = activate(release_entries());
    EXPECT_EQ(code_of(status), c.code) << c.name;
    EXPECT_EQ(cause_of(status), c.cause) << c.name;
    expect_untouched(c.name);
    // The side link is written before the switch and stays after a rollback, so it names the same
    // release as `current`. The temporary current.rollback has to be gone.
    EXPECT_EQ(link_text(install_.root / "current.previous"), install_.active.string()) << c.name;
    EXPECT_FALSE(entry_exists(install_.root / "current.rollback")) << c.name;
  }

  // A missing bootstrapper is found after the tool has passed.
  install_.receipt.cli_path = (install_.root / "current" / "orvane-cli").string();
  // The guards of the loop have ended, so the tool passes again and the check gets as far as the
  // bootstrapper.
  install_.receipt.bootstrapper_path = (temp_ / "no-bootstrapper").string();
  Status status = activate(release_entries());
  EXPECT_EQ(code_of(status), "bootstrapper-health-check-failed");
  EXPECT_EQ(cause_of(status), "activated health check: bootstrapper-health-check-failed");
  expect_untouched("missing bootstrapper");
}

TEST_F(Activation, AFailedRollbackLeavesTheNewReleaseActive) {
  stdfs::path outside = temp_ / "outside";
  stdfs::create_directories(outside);
  stdfs::copy_file(standin("orvane-cli"), outside / "orvane-cli");
  install_.receipt.cli_path = (outside / "orvane-cli").string();
  ScopedEnv code("STANDIN_CLI_VERSION_EXIT", "4");
  ScopedEnv where("STANDIN_CLI_VERSION_EXIT_IF_PATH_HAS", "/outside/");
  // The failing check puts a directory where the rollback link must go.
  ScopedEnv block("STANDIN_CLI_MKDIR", (install_.root / "current.rollback").string());
  // With the way back blocked, `current` still points to the new release, so its directory must
  // not be deleted. The receipt keeps naming the old one, a mismatch that recover_installation
  // resolves in a test further down.
  EXPECT_EQ(code_of(activate(release_entries())), "update-rollback-failed");
  EXPECT_EQ(current(), release().string());
  EXPECT_TRUE(stdfs::exists(release() / "orvane-desktop"));
  EXPECT_EQ(read_text(receipt_path()), receipt_before_);
}

TEST_F(Activation, AFailedReceiptWriteRollsBack) {
  stdfs::path temporary = receipt_path();
  // Activation runs in this process, so the process ID here gives the name it will use: for ID
  // 4242, install-receipt.json.4242.tmp.
  temporary += "." + std::to_string(::getpid()) + ".tmp";
  write_text(temporary, "left over");
  EXPECT_EQ(code_of(activate(release_entries())), "receipt-write-failed");
  expect_untouched("temporary receipt name taken");
  // A file already under that name is neither overwritten nor removed, although the failed write
  // undoes the switch.
  EXPECT_EQ(read_text(temporary), "left over");
}

TEST_F(Activation, TheReceiptIsRewrittenAndDroppedReleasesPruned) {
  // Retained before: two releases inside `releases`; the oldest one is dropped and pruned.
  stdfs::path older = install_.releases / "0.9.0-999999999999";
  stdfs::create_directories(older / "lib");
  write_text(older / "lib" / "x", "x");
  // Inserted at the front because the list runs from oldest to newest. With the new release it
  // would hold three entries, and the first is the one that falls off.
  install_.receipt.retained_versions.insert(install_.receipt.retained_versions.begin(),
                                            {"0.9.0", older.string(), std::string(64, '9')});
  install_.receipt.onboarding_session_id = std::nullopt;
  // This value and the null session ID above are unusual on purpose: both must come through the
  // rewrite, the null as an explicit null and not as a missing key.
  install_.receipt.update_state = "staged";
  ::umask(0);
  ASSERT_EQ(code_of(activate(release_entries())), "ok");
  ::umask(022);
  EXPECT_FALSE(entry_exists(older));
  EXPECT_TRUE(stdfs::exists(install_.active));
  EXPECT_EQ(link_text(install_.root / "current.previous"), install_.active.string());
  std::string text = read_text(receipt_path());
  // The umask was 0 during the run, so nothing but an explicit mode can have kept group and others
  // out.
  EXPECT_EQ(mode_of(receipt_path()), 0600u);
  EXPECT_EQ(text.substr(text.size() - 2), "}\n");
  EXPECT_NE(text.find("\"onboardingSessionId\": null"), std::string::npos);
  EXPECT_NE(text.find("\"updateState\": \"staged\""), std::string::npos);
  auto receipt = read_install_receipt(install_);
  EXPECT_EQ(receipt.installed_entries, install_.receipt.installed_entries);
  EXPECT_EQ(receipt.installed_at, install_.receipt.installed_at);
  ASSERT_EQ(receipt.retained_versions.size(), 2u);
  EXPECT_EQ(receipt.retained_versions[0].path, install_.active.string());
  EXPECT_EQ(receipt.retained_versions[1].path, release().string());
}

TEST_F(Activation, OnlyPathsStrictlyInsideReleasesArePruned) {
  struct Case {
    std::string name;
    // Takes the layout as an argument because each case builds a new install root.
    std::function<stdfs::path(const InstallLayout&)> dropped;
  };
  const Case cases[] = {
      {"outside releases", [](const InstallLayout& i) { return i.home / "kept-outside"; }},
      {"releases itself", [](const InstallLayout& i) { return i.releases; }},
      {"through a parent component", [](const InstallLayout& i) { return i.releases / ".." / "victim"; }},
  };
  int home = 0;
  for (const Case& c : cases) {
    install_ = make_install(temp_ / ("home-" + std::to_string(++home)));
    stdfs::path dropped = c.dropped(install_);
    // For the third case this makes `victim` beside `releases`. Its text begins with the releases
    // path, so a plain prefix comparison would take it for a directory inside.
    stdfs::create_directories(dropped);
    write_text(dropped / "keep", "k");
    install_.receipt.retained_versions.insert(install_.receipt.retained_versions.begin(),
                                              {"0.9.0", dropped.string(), std::string(64, '9')});
    ASSERT_EQ(code_of(activate(release_entries())), "ok") << c.name;
    EXPECT_TRUE(stdfs::exists(dropped / "keep")) << c.name;
    // The entry still leaves the list; what is spared is the directory on disk.
    EXPECT_EQ(read_install_receipt(install_).retained_versions.size(), 2u) << c.name;
  }
}

TEST_F(Activation, AReleaseLeftUnrecordedByAKilledRunIsInstalledAfresh) {
  // A run that ended after the switch and before the receipt rewrite left this state behind.
  std::string archive = zstd_compress(make_tar(release_entries("new\n")));
  sha256_ = crypto::sha256_hex(archive);
  // Rebuilds the interrupted state by hand: the release directory exists, `current` points to it
  // and current.previous to the old release, while the receipt knows nothing of the new one.
  stdfs::create_directories(release());
  write_text(release() / "orvane-desktop", "half", 0755);
  stdfs::create_symlink(install_.active, install_.root / "current.previous");
  stdfs::remove(install_.root / "current");
  stdfs::create_symlink(release(), install_.root / "current");
  // The receipt is the record: the switch is undone and the unrecorded release removed.
  ASSERT_TRUE(update::recover_installation(install_.receipt));
  EXPECT_EQ(current(), install_.active.string());
  EXPECT_FALSE(entry_exists(release()));
  ASSERT_EQ(code_of(activate_bytes(archive)), "ok");
  EXPECT_EQ(current(), release().string());
  // The leftover file said "half", so this content proves that the archive was unpacked again and
  // the remains were not adopted.
  EXPECT_EQ(read_text(release() / "orvane-desktop"), "new\n");
  EXPECT_EQ(link_text(install_.root / "current.previous"), install_.active.string());
  EXPECT_EQ(read_install_receipt(install_).artifact_sha256, sha256_);
}

// A receipt may retain a release under a relative path, which names nothing a run can tell apart
// from where it was started: the sweep of unretained releases then removes nothing.
TEST_F(Activation, ARelativelyRetainedReleaseIsNeverSweptAway) {
  // Made under its absolute path, while the receipt below names the same directory relative to the
  // install root. Matching the two texts would make it look unretained.
  stdfs::path older = install_.root / "releases" / "0.9.0-999999999999";
  stdfs::create_directories(older);
  write_text(older / "keep", "k");
  install_.receipt.retained_versions.insert(install_.receipt.retained_versions.begin(),
                                            {"0.9.0", "releases/0.9.0-999999999999", std::string(64, '9')});
  ASSERT_TRUE(update::recover_installation(install_.receipt));
  EXPECT_TRUE(stdfs::exists(older / "keep"));
  EXPECT_EQ(current(), install_.active.string());
}

// A companion tool that never ends fails the check that runs it once the limit has passed, and what
// it started ends with it.
TEST(HealthCheckTimeLimit, AToolThatOverrunsFailsItsCheck) {
  TempDir temp;
  stdfs::path release = temp / "release";
  stdfs::create_directories(release);
  write_text(release / "orvane-desktop", "d", 0755);
  stdfs::path pid_file = temp / "sleeper.pid";
  // The script starts a 30-second sleep in the background, records its process ID and waits, so it
  // outlasts the 300 ms limit and has a child that would survive if just the shell were killed.
  write_text(release / "orvane-cli", "#!/bin/sh\nsleep 30 &\necho $! > '" + pid_file.string() + "'\nwait\n", 0755);
  contracts::NativeInstallReceiptV1 receipt;
  receipt.cli_path = (release / "orvane-cli").string();
  receipt.bootstrapper_path = (release / "orvane-desktop").string();
  const std::chrono::milliseconds limit(300);

  struct Case {
    std::string name;
    std::function<Status()> check;
    std::string code;
  };
  const Case cases[] = {
      {"release health check", [&] { return update::health_check_at(release, limit); }, "health-check-failed"},
      {"installation health check", [&] { return update::current_health_check(receipt, limit); },
       "cli-health-check-failed"},
  };
  for (const Case& c : cases) {
    std::error_code ignored;
    // Otherwise the second case could read the process ID left by the first and pass without its
    // own child having been looked at.
    stdfs::remove(pid_file, ignored);
    Status status = c.check();
    EXPECT_EQ(code_of(status), c.code) << c.name;
    EXPECT_EQ(cause_of(status), "time limit exceeded") << c.name;
    ASSERT_TRUE(stdfs::exists(pid_file)) << c.name;
    std::string pid = read_text(pid_file);
    // Drops the trailing newline: in "4711\n" the last other character is at index 3, so erasing
    // starts at 4. A file of newlines alone gives npos + 1, which is 0, and the text becomes
    // empty.
    pid.erase(pid.find_last_not_of('\n') + 1);
    // Killed with the tool's process group: gone, or a zombie that nobody has reaped yet.
    EXPECT_TRUE(wait_until(
        [&] {
          std::ifstream stat("/proc/" + pid + "/stat");
          std::string line;
          // No readable line means the process has been reaped and its /proc entry is gone.
          if (!std::getline(stat, line)) return true;
          // The line reads like "4711 (sleep) Z 1 ...". The name in parentheses may itself contain
          // one, so the state is looked for after the last `)`.
          std::size_t close = line.rfind(')');
          return close != std::string::npos && line.compare(close + 1, 3, " Z ") == 0;
        },
        std::chrono::seconds(5)))
        << c.name << ": the tool's child " << pid << " still runs";
  }
}

// Archive attacks through the whole update: a real download from the loopback server.
TEST(ArchiveAttacks, RefusedBeforeAnythingLeavesTheStage) {
  // Links, FIFOs and devices get the same error code as bad paths, even though names such as
  // `pipe` or `disk` are harmless in themselves.
  const std::vector<std::pair<std::string, TarEntry>> attacks = {
      {"parent directory", {"../x", Kind::File, "x", 0644, {}}},
      {"absolute path", {"/tmp/orvane-archive-attack", Kind::File, "x", 0644, {}}},
      {"leading dot", {"./x", Kind::File, "x", 0644, {}}},
      {"symbolic link", {"lib", Kind::Symlink, "", 0777, "/etc"}},
      {"hard link", {"copy", Kind::Hardlink, "", 0644, "orvane-desktop"}},
      {"parent inside", {"lib/../../x", Kind::File, "x", 0644, {}}},
      {"FIFO", {"pipe", Kind::Fifo, "", 0644, {}}},
      {"character device", {"null", Kind::CharDevice, "", 0666, {}}},
      {"block device", {"disk", Kind::BlockDevice, "", 0666, {}}},
  };
  for (const auto& [name, attack] : attacks) {
    TempDir temp;
    TlsServer server;
    auto entries = release_entries();
    // Placed after the first regular entry, so the refusal cannot rest on the bad entry being the
    // first one read.
    entries.insert(entries.begin() + 1, attack);
    UpdateOffer offer = make_offer(temp, server, "1.1.0", entries);
    std::string receipt = read_text(offer.install.root / "install-receipt.json");
    Status status = update::apply_update(offer.install.receipt, offer.manifest, offer.record);
    EXPECT_EQ(code_of(status), "update-archive-path-invalid") << name;
    EXPECT_FALSE(entry_exists(update::stage_directory_path(offer.install.releases, "1.1.0", offer.record.sha256)))
        << name;
    // `../x` and `lib/../../x` both climb one level above the directory being unpacked into, since
    // `lib/..` cancels out. The check on the install root covers one level more.
    EXPECT_FALSE(entry_exists(offer.install.releases / "x")) << name;
    EXPECT_FALSE(entry_exists(offer.install.root / "x")) << name;
    EXPECT_FALSE(entry_exists("/tmp/orvane-archive-attack")) << name;
    EXPECT_EQ(link_text(offer.install.root / "current"), offer.install.active.string()) << name;
    EXPECT_EQ(read_text(offer.install.root / "install-receipt.json"), receipt) << name;
    EXPECT_TRUE(stdfs::is_empty(offer.install.root / "staging")) << name;
    // The one entry left is the active release, so neither a stage nor a new release directory
    // remains under any name.
    EXPECT_EQ(std::distance(stdfs::directory_iterator(offer.install.releases), stdfs::directory_iterator{}), 1) << name;
  }
}

}  // namespace
}  // namespace orvane::testing
