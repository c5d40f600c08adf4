// The intake of `uninstall --request <path>` against the real executable in temporary homes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <latch>
#include <thread>

#include "support/request_fixtures.hpp"
#include "support/test_support.hpp"
#include "support/update_fixtures.hpp"

namespace orvane::testing {
namespace {

// What a case put on disk: the path given on the command line and the request file it stands for.
struct Staged {
  // May differ from the location of the file on purpose, for instance when it goes through a link
  // or is spelled another way.
  std::string path;
  std::optional<stdfs::path> file;  // none when there is no request file
  // Set when the path is relative, since its meaning then depends on where the program is started.
  std::optional<stdfs::path> cwd;
};

// The setup receives an empty home and a nonce and builds the situation. The other fields say what
// the program must print and whether the request counts as used up.
struct IntakeCase {
  std::string name;
  std::function<Staged(const stdfs::path& home, const std::string& nonce)> setup;
  std::string expected;  // the line on standard error
  // Decides two checks together: when true, one nonce marker must exist and the request file must
  // be gone, and when false, there must be no marker and the file must remain.
  bool consumed;         // the intake accepted the request
  bool needs_root = false;
};

// A request file in the request directory.
Staged file_in_run(const stdfs::path& home, const std::string& name, const std::string& json, unsigned mode = 0600) {
  stdfs::path path = write_request(home, name, json, mode);
  return {path.string(), path, std::nullopt};
}

// The request directory a link to another private directory that holds a valid request.
Staged linked_request_directory(const stdfs::path& home, const std::string& nonce) {
  // The target directory has mode 0700 and the request in it is valid with mode 0600, so the link
  // is the one thing left to refuse.
  stdfs::path private_dir = home / "private";
  stdfs::create_directories(private_dir);
  ::chmod(private_dir.c_str(), 0700);
  write_text(private_dir / "r.json", request_json(home, nonce), 0600);
  stdfs::create_directories(home / ".orvane");
  // A relative target is resolved from the directory that holds the link, here .orvane, so it
  // leads to private directly under home.
  stdfs::create_directory_symlink("../private", request_dir(home));
  return Staged{(request_dir(home) / "r.json").string(), private_dir / "r.json", std::nullopt};
}

// A valid request whose `key` has the raw JSON value `raw`.
std::function<Staged(const stdfs::path&, const std::string&)> with_field(const std::string& key,
                                                                         const std::string& raw) {
  // Captured by value, because the key and raw text passed in are gone by the time the table runs
  // the setup. The raw text enters the JSON as it stands, so a number is given bare and a string
  // needs quoted().
  return [=](const stdfs::path& home, const std::string& nonce) {
    return file_in_run(home, "r.json", request_json(home, nonce, "uninstall", {{key, raw}}));
  };
}

// A valid request padded with trailing spaces to exactly `size` bytes.
std::function<Staged(const stdfs::path&, const std::string&)> of_size(std::size_t size) {
  return [=](const stdfs::path& home, const std::string& nonce) {
    std::string json = request_json(home, nonce);
    // Trailing spaces are allowed after a JSON value, so the request stays valid and its size is
    // all that changes. The size has to exceed the length of the plain request, or resize would
    // cut it.
    json.resize(size, ' ');
    return file_in_run(home, "r.json", json);
  };
}

// Adds the quotation marks and escapes nothing, so the text must not hold quotes or backslashes.
std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// With no receipt installed, a request that passes the intake stops at the receipt.
const std::string kPassed = "receipt-read-failed";

const std::vector<IntakeCase>& intake_cases() {
  static const std::vector<IntakeCase> cases = {
      // Where the request lies and how it is named.
      {"plain request", [](auto& home, auto& nonce) { return file_in_run(home, "r.json", request_json(home, nonce)); },
       kPassed, true},
      {"hidden name with the extension",
       [](auto& home, auto& nonce) { return file_in_run(home, ".r.json", request_json(home, nonce)); }, kPassed, true},
      {"parent equal by components",
       [](auto& home, auto& nonce) {
         Staged setup = file_in_run(home, "r.json", request_json(home, nonce));
         // Same directory, other spelling: repeated separators and a single dot drop out when the
         // parent is compared by components.
         setup.path = home.string() + "//.orvane/./run///r.json";
         return setup;
       },
       kPassed, true},
      {"file in a subdirectory",
       [](auto& home, auto& nonce) {
         // The subdirectory is as private as its parent, so the request is refused for lying one
         // level too deep and not for permissions.
         stdfs::create_directories(make_request_dir(home) / "sub");
         ::chmod((request_dir(home) / "sub").c_str(), 0700);
         return file_in_run(home, "sub/r.json", request_json(home, nonce));
       },
       "request-path-invalid", false},
      {"relative path whose parent is not the request directory",
       [](auto& home, auto& nonce) {
         Staged setup = file_in_run(home, "r.json", request_json(home, nonce));
         // Started inside the request directory, the name r.json does reach the file. It is
         // refused all the same, since the path as given does not have the request directory as
         // its parent.
         return Staged{"r.json", setup.file, request_dir(home)};
       },
       "request-path-invalid", false},
      {"request directory named in another letter case",
       [](auto& home, auto& nonce) {
         // The file lies in the proper directory while the path says RUN. The answer is an invalid
         // path and not a failed read, so the name is judged as written.
         Staged setup = file_in_run(home, "r.json", request_json(home, nonce));
         setup.path = (home / ".orvane" / "RUN" / "r.json").string();
         return setup;
       },
       "request-path-invalid", false},
      {"extension in capitals",
       [](auto& home, auto& nonce) { return file_in_run(home, "r.JSON", request_json(home, nonce)); },
       "request-path-invalid", false},
      {"no extension", [](auto& home, auto& nonce) { return file_in_run(home, "r", request_json(home, nonce)); },
       "request-path-invalid", false},
      {"a dot and json alone",
       [](auto& home, auto& nonce) { return file_in_run(home, ".json", request_json(home, nonce)); },
       "request-path-invalid", false},
      {"another extension after json",
       [](auto& home, auto& nonce) { return file_in_run(home, "r.json.bak", request_json(home, nonce)); },
       "request-path-invalid", false},

      // The request directory.
      {"request directory with mode 0750",
       [](auto& home, auto& nonce) {
         // The mode is widened after the file has been written, so everything else about the
         // request is in order.
         Staged setup = file_in_run(home, "r.json", request_json(home, nonce));
         ::chmod(request_dir(home).c_str(), 0750);
         return setup;
       },
       "request-directory-invalid", false},
      {"request directory that is a link to a private directory", linked_request_directory, "request-directory-invalid",
       false},
      {"request directory missing",
       [](auto& home, auto&) {
         // The parent exists, so the missing part is the request directory itself.
         stdfs::create_directories(home / ".orvane");
         return Staged{(request_dir(home) / "r.json").string(), std::nullopt, std::nullopt};
       },
       "request-directory-invalid", false},
      {"request directory owned by another user",
       [](auto& home, auto& nonce) {
         Staged setup = file_in_run(home, "r.json", request_json(home, nonce));
         // Giving a directory to another user takes root, which is why the case sets needs_root.
         // The number merely has to differ from the user running the test.
         EXPECT_EQ(::chown(request_dir(home).c_str(), 65534, 65534), 0);
         return setup;
       },
       "request-owner-invalid", false, true},

      // The request file.
      {"file with mode 0640",
       [](auto& home, auto& nonce) { return file_in_run(home, "r.json", request_json(home, nonce), 0640); },
       "request-permissions-invalid", false},
      {"file with mode 0602",
       [](auto& home, auto& nonce) { return file_in_run(home, "r.json", request_json(home, nonce), 0602); },
       "request-permissions-invalid", false},
      {"file with mode 0400",
       [](auto& home, auto& nonce) { return file_in_run(home, "r.json", request_json(home, nonce), 0400); }, kPassed,
       true},
      {"file owned by another user and open to its group",
       [](auto& home, auto& nonce) {
         // The file breaks two rules at once, a foreign owner and a mode open to the group. The
         // expected code names the owner, which fixes the order of the two checks.
         Staged setup = file_in_run(home, "r.json", request_json(home, nonce), 0640);
         EXPECT_EQ(::chown(setup.file->c_str(), 65534, 65534), 0);
         return setup;
       },
       "request-owner-invalid", false, true},
      {"file that is a link to a private request",
       [](auto& home, auto& nonce) {
         // The target is a valid request in the right directory, so following the link would
         // succeed. It is also the file that must still be there afterwards.
         Staged target = file_in_run(home, "target.json", request_json(home, nonce));
         stdfs::create_symlink("target.json", request_dir(home) / "r.json");
         return Staged{(request_dir(home) / "r.json").string(), target.file, std::nullopt};
       },
       "request-path-invalid", false},
      {"directory named like a request",
       [](auto& home, auto&) {
         stdfs::create_directories(make_request_dir(home) / "r.json");
         return Staged{(request_dir(home) / "r.json").string(), request_dir(home) / "r.json", std::nullopt};
       },
       "request-path-invalid", false},
      {"named pipe named like a request",
       [](auto& home, auto&) {
         stdfs::path path = make_request_dir(home) / "r.json";
         // Opening a pipe for reading normally blocks until a writer appears. The program must
         // refuse it without waiting, or this case would hang.
         EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
         return Staged{path.string(), path, std::nullopt};
       },
       "request-path-invalid", false},
      {"request path with a trailing separator",
       [](auto& home, auto& nonce) {
         Staged setup = file_in_run(home, "r.json", request_json(home, nonce));
         // With the separator at the end the system looks for a directory, so a regular file
         // cannot be reached and the read fails, although the naming rule lets the path through.
         setup.path += "/";
         return setup;
       },
       "request-read-failed", false},
      {"file missing",
       [](auto& home, auto&) {
         return Staged{(make_request_dir(home) / "r.json").string(), std::nullopt, std::nullopt};
       },
       "request-read-failed", false},

      // Size.
      {"exactly 16384 bytes", of_size(16384), kPassed, true},
      {"16385 bytes", of_size(16385), "request-too-large", false},

      // Content and field rules.
      {"not JSON", [](auto& home, auto&) { return file_in_run(home, "r.json", "{\"schemaVersion\": 1,"); },
       "request-invalid", false},
      {"followed by a line feed",
       [](auto& home, auto& nonce) { return file_in_run(home, "r.json", request_json(home, nonce) + "\n"); }, kPassed,
       true},
      {"followed by other text",
       [](auto& home, auto& nonce) { return file_in_run(home, "r.json", request_json(home, nonce) + "\nx"); },
       "request-invalid", false},
      {"extra key", with_field("comment", quoted("x")), "request-invalid", false},
      {"schemaVersion missing", with_field("schemaVersion", "<absent>"), "request-invalid", false},
      {"schemaVersion 2", with_field("schemaVersion", "2"), "request-invalid", false},
      {"operation of the other mode", with_field("operation", quoted("apply-update")), "request-invalid", false},
      {"policyId of 7 bytes", with_field("policyId", quoted("1234567")), "request-invalid", false},
      {"policyId of 8 bytes", with_field("policyId", quoted("12345678")), kPassed, true},
      {"policyId of 4 characters in 8 bytes", with_field("policyId", quoted("\u00e9\u00e9\u00e9\u00e9")), kPassed,
       true},
      {"artifactDigest of 63 digits", with_field("artifactDigest", quoted(std::string(63, 'b'))), "request-invalid",
       false},
      {"artifactDigest of 65 digits", with_field("artifactDigest", quoted(std::string(65, 'b'))), "request-invalid",
       false},
      {"artifactDigest holding a g", with_field("artifactDigest", quoted(std::string(63, 'b') + "g")),
       "request-invalid", false},
      {"artifactDigest in upper case", with_field("artifactDigest", quoted(std::string(64, 'B'))), kPassed, true},
      {"nonce of 31 bytes", with_field("nonce", quoted(std::string(31, 'n'))), "request-invalid", false},
      {"nonce of 32 bytes", with_field("nonce", quoted(std::string(32, 'n'))), kPassed, true},
      {"nonce of 16 characters in 32 bytes",
       with_field("nonce", quoted(std::string(16, 'x') +
                                  [] {
                                    std::string s;
                                    // Each of these letters takes two bytes in UTF-8. With the
                                    // sixteen x that makes 32 bytes but fewer characters, so the
                                    // minimum length is counted in bytes.
                                    for (int i = 0; i < 8; ++i) s += "\u00e9";
                                    return s;
                                  }())),
       kPassed, true},

      // After the intake.
      {"receipt path other than the expected one", with_field("receiptPath", quoted("/tmp/elsewhere/receipt.json")),
       "receipt-path-invalid", true},
      {"nonce store that is a file",
       [](auto& home, auto& nonce) {
         Staged setup = file_in_run(home, "r.json", request_json(home, nonce));
         // A plain file holds the store's name, so no marker can be recorded. The request is then
         // not accepted and its file must stay.
         write_text(nonce_store(home), "", 0600);
         return setup;
       },
       "request-nonce-store-failed", false},
  };
  return cases;
}

TEST(RequestIntake, EachRuleAgainstTheRealExecutable) {
  const bool root = ::geteuid() == 0;
  for (const IntakeCase& c : intake_cases()) {
    // Passes over just the cases that need root, so the others still run for an ordinary user.
    if (c.needs_root && !root) continue;  // another owner needs chown
    SCOPED_TRACE(c.name);
    // A new home per case keeps markers, modes and files of one case from influencing the next.
    TempDir temp;
    stdfs::path home = temp / "home";
    stdfs::create_directories(home);
    Staged setup = c.setup(home, fresh_nonce());

    RunResult result = run_uninstall(home, setup.path, setup.cwd);
    EXPECT_EQ(result.status, 1);
    // The whole of standard error is compared, so the code must stand on one line with no further
    // message.
    EXPECT_EQ(result.err, c.expected + "\n");
    EXPECT_EQ(result.out, "");
    if (c.consumed) {
      EXPECT_EQ(consumed_markers(home).size(), 1u);
      // Cases without a request file still have their markers checked.
      if (setup.file) {
        EXPECT_FALSE(entry_exists(*setup.file));
      }
    } else {
      EXPECT_TRUE(consumed_markers(home).empty());
      if (setup.file) {
        EXPECT_TRUE(entry_exists(*setup.file)) << "the request file must stay";
      }
    }
  }
  // Placed after the loop, so an ordinary user gets all other results first and the test is then
  // reported as skipped for the remaining ones. Failures recorded earlier still count.
  if (!root) GTEST_SKIP() << "the cases with another owner need root";
}

TEST(RequestIntake, WhatIsUsedIsWhatWasChecked) {
  // The preload makes the examination by name report a private request file (or a private
  // directory), as when the entry is swapped right after it was examined.
  struct Case {
    std::string name;
    std::function<Staged(const stdfs::path& home, const std::string& nonce)> setup;
    // A file mode in octal with its type bits, then a colon and a name: 100600 is a regular file
    // with mode 0600, and 40700 a directory with mode 0700.
    std::string disguise;  // ORVANE_FAULT_LSTAT
    std::string expected;
  };
  // The expected codes are those the same objects earn without the disguise. To give them, the
  // program has to examine what it actually opened and may not rely on the earlier look by name.
  const Case cases[] = {
      {"a request open to others",
       [](auto& home, auto& nonce) { return file_in_run(home, "r.json", request_json(home, nonce), 0644); },
       "100600:r.json", "request-permissions-invalid"},
      {"a pipe",
       [](auto& home, auto&) {
         stdfs::path path = make_request_dir(home) / "r.json";
         EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
         return Staged{path.string(), path, std::nullopt};
       },
       "100600:r.json", "request-path-invalid"},
      {"a request directory that is a link to another private directory", linked_request_directory,
       "40700:/.orvane/run", "request-directory-invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir temp;
    stdfs::path home = temp / "home";
    stdfs::create_directories(home);
    Staged setup = c.setup(home, fresh_nonce());
    RunOptions options = home_env(home);
    // The fault variables are added to the normal environment of the home, so the program runs as
    // usual apart from the disguised answer.
    for (const auto& [name, value] : fault_injection_env({{"ORVANE_FAULT_LSTAT", c.disguise}}))
      options.env[name] = value;
    RunResult result = run(desktop_exe(), {"uninstall", "--request", setup.path}, options);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, c.expected + "\n");
    EXPECT_TRUE(consumed_markers(home).empty());
    // All setups in this table name a file, so the optional can be read without a check.
    EXPECT_TRUE(entry_exists(*setup.file)) << "the request file must stay";
  }
}

TEST(RequestIntake, SuccessLeavesAPrivateMarkerAndRestoresTheStore) {
  TempDir temp;
  stdfs::path home = temp / "home";
  std::string nonce = fresh_nonce();
  stdfs::path request = write_request(home, "first.json", request_json(home, nonce));
  // A store widened between runs is closed again.
  stdfs::create_directories(nonce_store(home));
  ::chmod(nonce_store(home).c_str(), 0755);

  RunResult result = run_uninstall(home, request.string());
  // There is no receipt, so the run ends in an error, yet the request counts as used: the nonce is
  // spent before the receipt is read.
  EXPECT_EQ(result.err, "receipt-read-failed\n");
  EXPECT_FALSE(entry_exists(request));
  EXPECT_EQ(mode_of(nonce_store(home)), 0700u);
  stdfs::path marker = nonce_marker(home, nonce);
  ASSERT_TRUE(entry_exists(marker));
  // symlink_status does not follow links, so a link to a regular file would not pass here.
  EXPECT_TRUE(stdfs::is_regular_file(stdfs::symlink_status(marker)));
  EXPECT_EQ(mode_of(marker), 0600u);
  EXPECT_EQ(read_text(marker), "consumed\n");
  // The marker is the sole entry, so no temporary file was left in the store.
  EXPECT_EQ(consumed_markers(home), std::vector<std::string>{marker.filename().string()});
}

TEST(RequestIntake, AUsedNonceIsRefusedAndItsFileStays) {
  TempDir temp;
  stdfs::path home = temp / "home";
  std::string nonce = fresh_nonce();
  stdfs::path first = write_request(home, "first.json", request_json(home, nonce));
  // This run stops at the missing receipt, but it has already recorded the nonce, which is what
  // the rest of the test relies on.
  ASSERT_EQ(run_uninstall(home, first.string()).err, "receipt-read-failed\n");

  // The same file again is gone; a fresh file with the same nonce is a replay.
  RunResult again = run_uninstall(home, first.string());
  EXPECT_EQ(again.status, 1);
  // The missing file is noticed before the nonce is looked at, so the code is that of a failed
  // read and not of a replay.
  EXPECT_EQ(again.err, "request-read-failed\n");

  stdfs::path second = write_request(home, "second.json", request_json(home, nonce));
  RunResult replay = run_uninstall(home, second.string());
  EXPECT_EQ(replay.status, 1);
  EXPECT_EQ(replay.err, "request-nonce-replayed\n");
  EXPECT_TRUE(entry_exists(second));
  // The refused file is neither removed nor altered.
  EXPECT_EQ(read_text(second), request_json(home, nonce));
  EXPECT_EQ(consumed_markers(home).size(), 1u);
}

TEST(RequestIntake, OneOfSixteenConcurrentRunsWithOneNoncePasses) {
  TempDir temp;
  stdfs::path home = temp / "home";
  // With a receipt in place the winning run can complete and return 0, which sets it apart clearly
  // from the refused ones.
  install_receipt(home, receipt_json(home, standin("orvane-cli")));
  const std::string nonce = fresh_nonce();
  constexpr int kRuns = 16;
  std::vector<stdfs::path> requests;
  // All requests exist before a thread starts. Each run has a file of its own, so the nonce is
  // what they compete for.
  for (int i = 0; i < kRuns; ++i) {
    requests.push_back(write_request(home, "r" + std::to_string(i) + ".json", request_json(home, nonce)));
  }

  // Sized in advance, so each thread writes its own element and the vector does not move while
  // they run. No lock is needed.
  std::vector<RunResult> results(kRuns);
  // Holds the threads back until all sixteen have arrived, so the programs start as close together
  // as possible and really compete for the marker.
  std::latch start(kRuns);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRuns; ++i) {
    // The index is captured by value, as the loop variable changes while the threads run.
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      results[i] = run_uninstall(home, requests[i].string());
    });
  }
  for (auto& thread : threads) thread.join();

  int passed = 0, replayed = 0, files_left = 0;
  for (int i = 0; i < kRuns; ++i) {
    // Runs with any other outcome enter neither count, so the totals of 1 and 15 below also rule
    // out unexpected errors.
    if (results[i].status == 0 && results[i].err.empty()) ++passed;
    if (results[i].status == 1 && results[i].err == "request-nonce-replayed\n") ++replayed;
    if (entry_exists(requests[i])) ++files_left;
  }
  EXPECT_EQ(passed, 1);
  EXPECT_EQ(replayed, kRuns - 1);
  // The fifteen refused runs leave their files, and the one that passed has removed its own.
  EXPECT_EQ(files_left, kRuns - 1);
  EXPECT_EQ(consumed_markers(home).size(), 1u);
  // The one that passed removed the installation.
  EXPECT_FALSE(entry_exists(home / ".local" / "share" / "orvane"));
}

TEST(RequestIntake, OnlyTheExactCommandForm) {
  TempDir temp;
  stdfs::path home = temp / "home";
  // The request is valid and stays in place for all forms, so a form accepted by mistake would use
  // it up and show in the checks after the loop.
  stdfs::path request = write_request(home, "r.json", request_json(home, fresh_nonce()));
  const std::vector<std::vector<std::string>> forms = {
      {"uninstall"},
      {"uninstall", "--request"},
      {"uninstall", "--request=" + request.string()},
      {"uninstall", "--request", request.string(), "extra"},
      {"Uninstall", "--request", request.string()},
      {"uninstall", "--REQUEST", request.string()},
      {"uninstall", "-r", request.string()},
  };
  for (const auto& form : forms) {
    // Calls the program directly, because the argument list itself is what varies here.
    RunResult result = run(desktop_exe(), form, home_env(home));
    EXPECT_EQ(result.status, 1) << form.size();
    EXPECT_EQ(result.err, "usage-invalid\n") << form.size();
  }
  // The command line is refused before the request is touched: the file is still there and its
  // nonce is unspent.
  EXPECT_TRUE(entry_exists(request));
  EXPECT_TRUE(consumed_markers(home).empty());
}

}  // namespace
}  // namespace orvane::testing
