/*
 * Builds the on-disk state that the uninstall mode reads, and inspects what it leaves behind. A
 * test usually makes a nonce, turns it into request JSON, writes that under the home's request
 * directory and passes the path to run_uninstall. Afterwards it checks the consumed-nonce markers
 * and the modes or existence of paths. All locations derive from the `home` argument, so each test
 * can work in its own tree.
 */
#include "support/request_fixtures.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>

#include "base/sha256.hpp"

namespace orvane::testing {

stdfs::path request_dir(const stdfs::path& home) { return home / ".orvane" / "run"; }
stdfs::path nonce_store(const stdfs::path& home) { return request_dir(home) / "consumed"; }

stdfs::path make_request_dir(const stdfs::path& home) {
  stdfs::path dir = request_dir(home);
  stdfs::create_directories(dir);
  ::chmod(dir.c_str(), 0700);
  return dir;
}

// The process id separates test processes running in parallel, and the counter separates calls
// that read the same clock value. Hashing gives the 64 hex characters.
std::string fresh_nonce() {
  static std::atomic<unsigned> counter{0};
  auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  return crypto::sha256_hex(std::to_string(::getpid()) + ":" + std::to_string(now) + ":" +
                            std::to_string(counter.fetch_add(1)));
}

std::string request_json(const stdfs::path& home, const std::string& nonce, const std::string& operation,
                         const std::map<std::string, std::string>& overrides) {
  nlohmann::ordered_json request;
  request["schemaVersion"] = 1;
  request["operation"] = operation;
  request["policyId"] = "policy-0001";
  request["artifactDigest"] = std::string(64, 'b');
  request["receiptPath"] = (home / ".local" / "share" / "orvane" / "install-receipt.json").string();
  request["nonce"] = nonce;
  // Values are parsed as JSON, so a string override carries its own quotes: "\"other\"" sets text,
  // "2" sets a number. Text that isn't JSON throws. "<absent>" is not valid JSON, so it can't
  // clash with a real value.
  for (const auto& [key, raw] : overrides) {
    if (raw == "<absent>") {
      request.erase(key);
    } else {
      request[key] = nlohmann::ordered_json::parse(raw);
    }
  }
  return request.dump();
}

stdfs::path write_request(const stdfs::path& home, const std::string& name, const std::string& json, unsigned mode) {
  // An existing directory is left alone, because make_request_dir would reset a mode the test
  // chose to 0700.
  if (!stdfs::exists(request_dir(home))) make_request_dir(home);
  stdfs::path path = request_dir(home) / name;
  write_text(path, json, mode);
  return path;
}

// The marker is named after the SHA-256 of the nonce, not the nonce itself.
stdfs::path nonce_marker(const stdfs::path& home, const std::string& nonce) {
  return nonce_store(home) / (crypto::sha256_hex(nonce) + ".nonce");
}

std::vector<std::string> consumed_markers(const stdfs::path& home) {
  std::vector<std::string> names;
  std::error_code error;
  // A missing store sets `error`, so the loop is skipped and the list is empty. Names come in
  // directory order, which is unspecified.
  for (auto it = stdfs::directory_iterator(nonce_store(home), error); !error && it != stdfs::directory_iterator();
       it.increment(error)) {
    names.push_back(it->path().filename().string());
  }
  return names;
}

RunResult run_uninstall(const stdfs::path& home, const std::string& request, const std::optional<stdfs::path>& cwd) {
  RunOptions options = home_env(home);
  options.cwd = cwd;
  return run(desktop_exe(), {"uninstall", "--request", request}, options);
}

bool entry_exists(const stdfs::path& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0;
}

// Gives 0 when the path doesn't exist, the same as for mode 0000. The mask drops the file type:
// 0100600 becomes 0600.
unsigned mode_of(const stdfs::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return 0;
  return status.st_mode & 07777;
}

std::string entries_json(const std::vector<Entry>& entries) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const Entry& entry : entries) {
    nlohmann::ordered_json item;
    item["path"] = entry.path;
    item["kind"] = entry.kind;
    // A missing value is written as an explicit null, so every entry has all four keys.
    item["sha256"] = entry.sha256 ? nlohmann::ordered_json(*entry.sha256) : nlohmann::ordered_json(nullptr);
    item["linkTarget"] =
        entry.link_target ? nlohmann::ordered_json(*entry.link_target) : nlohmann::ordered_json(nullptr);
    list.push_back(std::move(item));
  }
  return list.dump();
}

}  // namespace orvane::testing
