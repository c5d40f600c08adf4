#pragma once
// Fixtures for the request-driven modes: request directories, request files and installation trees.

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace orvane::testing {

// `.orvane/run` under the home directory, and its consumed-nonce store.
stdfs::path request_dir(const stdfs::path& home);
stdfs::path nonce_store(const stdfs::path& home);
// Creates the request directory (mode 0700) and its parents.
stdfs::path make_request_dir(const stdfs::path& home);

// A 64-character nonce that no other call returns.
std::string fresh_nonce();

// A valid request for `operation` naming the home's expected receipt path. `overrides` maps a key to
// its raw JSON value, or to "<absent>" to leave the key out.
std::string request_json(const stdfs::path& home, const std::string& nonce, const std::string& operation = "uninstall",
                         const std::map<std::string, std::string>& overrides = {});
// Writes `json` as `name` in the request directory (created if needed) with `mode`.
stdfs::path write_request(const stdfs::path& home, const std::string& name, const std::string& json,
                          unsigned mode = 0600);

// The consumed-nonce marker of `nonce`.
stdfs::path nonce_marker(const stdfs::path& home, const std::string& nonce);
// The names in the consumed-nonce store (none when it does not exist).
std::vector<std::string> consumed_markers(const stdfs::path& home);

// Runs `orvane-desktop uninstall --request <request>` for the home.
RunResult run_uninstall(const stdfs::path& home, const std::string& request,
                        const std::optional<stdfs::path>& cwd = std::nullopt);

// lstat of the path: whether something (a dangling link included) is there.
bool entry_exists(const stdfs::path& path);
// The permission bits of the path (not following a link).
unsigned mode_of(const stdfs::path& path);

// One installed entry of a receipt, as JSON.
struct Entry {
  std::string path;
  std::string kind;
  std::optional<std::string> sha256;
  std::optional<std::string> link_target;
};
std::string entries_json(const std::vector<Entry>& entries);

}  // namespace orvane::testing
