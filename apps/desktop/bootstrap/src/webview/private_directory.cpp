/*
 * Makes directories of mode 0700 under a per-user base and clears away those left by ended
 * processes. A new directory's name carries a marker, the process id and its start time from
 * /proc, and a later sweep reads the marker back to tell whether the maker still runs. Both paths
 * first open and judge the base, then create or examine entries relative to that descriptor. The
 * names on disk are the only link between the two, so the code that builds a name and the code
 * that parses it must change together.
 */
#include "webview/private_directory.hpp"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <random>

#include "base/remove_tree.hpp"

namespace orvane::webview {

namespace {

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The state letter and the start time of /proc/<pid>/stat's text: the fields after the command
// name, which ends at the last ")", are the state (the third field) and, 19 fields on, the start time.
std::optional<std::pair<char, std::string>> state_and_start(std::string_view stat) {
  // The command name may itself hold spaces and parentheses, as in "812 (a) b) S 1", so splitting
  // starts after the last one.
  std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat.substr(close + 1);
  std::vector<std::string_view> fields;
  while (!rest.empty() && fields.size() < 20) {
    std::size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    std::size_t end = rest.find_first_of(" \n");
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  // fields[0] is the third field of the whole text, so fields[19] is the 22nd; a shorter text
  // gives nothing rather than a wrong start time.
  if (fields.size() < 20 || fields[0].size() != 1 || !all_digits(fields[19])) return std::nullopt;
  return std::make_pair(fields[0][0], std::string(fields[19]));
}

// The text of /proc/<pid>/stat, or the error that kept it from being read.
fs::IoResult<std::string> read_process_stat(const std::string& pid) {
  return fs::read_file("/proc/" + pid + "/stat", 4096);
}

// The marker in a directory name "<prefix>-<pid>-<start>-<tail>" of one of the two prefixes.
std::optional<std::string> marker_of(std::string_view name) {
  // "<prefix>-812-90455-Ab3xYz" gives "812-90455". An empty tail or a part that is not all digits
  // gives nothing, so the sweep leaves such names alone.
  for (std::string_view prefix : {kGuardDirectoryPrefix, kTrayDirectoryPrefix}) {
    if (!name.starts_with(prefix) || name.size() <= prefix.size() || name[prefix.size()] != '-') continue;
    std::string_view rest = name.substr(prefix.size() + 1);
    std::size_t first = rest.find('-');
    if (first == std::string_view::npos) return std::nullopt;
    std::size_t second = rest.find('-', first + 1);
    if (second == std::string_view::npos || second + 1 == rest.size()) return std::nullopt;
    if (!all_digits(rest.substr(0, first)) || !all_digits(rest.substr(first + 1, second - first - 1)))
      return std::nullopt;
    return std::string(rest.substr(0, second));
  }
  return std::nullopt;
}

std::string random_tail() {
  static constexpr std::string_view kLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device source;
  std::uniform_int_distribution<std::size_t> pick(0, kLetters.size() - 1);
  std::string tail(6, 'x');
  for (char& c : tail) c = kLetters[pick(source)];
  return tail;
}

std::string joined(const std::string& base, const std::string& name) {
  return (std::filesystem::path(base) / name).string();
}

}  // namespace

// Works on the open descriptor, so the verdict holds for the very directory used afterwards, even
// if its path is renamed meanwhile.
BaseVerdict judge_base_directory(int fd, bool for_code) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return BaseVerdict::unavailable;
  if (!S_ISDIR(status.st_mode)) return BaseVerdict::not_a_directory;
  if (status.st_uid != ::geteuid()) return BaseVerdict::other_owner;
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) return BaseVerdict::writable_by_others;
  if (for_code) {
    // The engine maps the module from there: a noexec mount would refuse it.
    struct statvfs volume {};
    if (::fstatvfs(fd, &volume) != 0) return BaseVerdict::unavailable;
    if ((volume.f_flag & ST_NOEXEC) != 0) return BaseVerdict::no_exec;
  }
  return BaseVerdict::usable;
}

OpenedBase open_base_directory(const std::string& path, bool for_code) {
  OpenedBase opened;
  fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    // With O_NOFOLLOW and O_DIRECTORY, a symlink as the last component fails with one of these
    // codes, as a plain file does.
    opened.verdict = errno == ELOOP || errno == ENOTDIR ? BaseVerdict::not_a_directory : BaseVerdict::unavailable;
    return opened;
  }
  opened.verdict = judge_base_directory(fd.get(), for_code);
  if (opened.verdict == BaseVerdict::usable) opened.fd = std::move(fd);
  return opened;
}

std::vector<std::string> base_directory_candidates() {
  std::vector<std::string> candidates;
  // The runtime directory is $XDG_RUNTIME_DIR, or the cache directory where that is not set.
  for (const char* path : {g_get_user_runtime_dir(), g_get_user_cache_dir()}) {
    if (path == nullptr || path[0] != '/') continue;
    bool known = false;
    for (const auto& candidate : candidates) known = known || fs::paths_equal(candidate, path);
    if (!known) candidates.emplace_back(path);
  }
  return candidates;
}

// A process id alone can be reused; the start time beside it tells the old process from the new
// one.
std::optional<std::string> process_marker(pid_t pid) {
  std::string id = std::to_string(pid);
  auto stat = read_process_stat(id);
  if (!stat) return std::nullopt;
  auto fields = state_and_start(*stat);
  if (!fields) return std::nullopt;
  return id + "-" + fields->second;
}

// Leans towards true: a malformed marker or an unreadable stat counts as alive, since a wrong
// false would delete a directory in use.
bool marker_owner_alive(std::string_view marker) {
  std::size_t dash = marker.find('-');
  if (dash == std::string_view::npos) return true;
  std::string_view pid = marker.substr(0, dash);
  std::string_view start = marker.substr(dash + 1);
  if (!all_digits(pid) || !all_digits(start)) return true;
  auto stat = read_process_stat(std::string(pid));
  // The process can vanish before its stat is opened or while it is read; only these two errors
  // count as proof that it is gone.
  if (!stat) return stat.error() != std::errc::no_such_file_or_directory && stat.error() != std::errc::no_such_process;
  auto fields = state_and_start(*stat);
  if (!fields) return true;
  // A process that has ended but is not reaped yet does not clean up any more.
  if (fields->first == 'Z' || fields->first == 'X') return false;
  // For the marker 812-90455, a running process 812 with start time 91000 is a different one, so
  // the answer is false.
  return fields->second == start;
}

// Tries the candidates in order and returns the path of the first directory that fill completes.
// No value means that every base failed or this process's own marker could not be read.
std::optional<std::string> make_private_directory(const std::vector<std::string>& candidates, std::string_view prefix,
                                                  bool for_code,
                                                  const std::function<std::error_code(int dir_fd)>& fill) {
  auto marker = process_marker(::getpid());
  if (!marker) return std::nullopt;
  for (const auto& candidate : candidates) {
    // A missing base (a new home's cache directory) is made; what is there is judged as it is.
    (void)g_mkdir_with_parents(candidate.c_str(), 0700);
    OpenedBase base = open_base_directory(candidate, for_code);
    if (base.verdict != BaseVerdict::usable) continue;
    std::string name;
    bool made = false;
    // mkdirat refuses an existing name, so a clash draws a new tail and never adopts what is
    // there. Any other error ends the tries for this base, as a new name would not cure it.
    for (int attempt = 0; attempt < 100 && !made; ++attempt) {
      name = std::string(prefix) + "-" + *marker + "-" + random_tail();
      if (::mkdirat(base.fd.get(), name.c_str(), 0700) == 0) {
        made = true;
      } else if (errno != EEXIST) {
        break;
      }
    }
    if (!made) continue;
    std::string path = joined(candidate, name);
    fs::UniqueFd directory(::openat(base.fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    std::error_code failure = directory ? fill(directory.get()) : fs::last_error();
    if (!failure) return path;
    directory.reset();
    (void)fs::remove_tree(path);
  }
  return std::nullopt;
}

std::error_code write_new_file_at(int dir_fd, const char* name, std::string_view bytes, mode_t mode) {
  // O_EXCL turns an existing name, even a dangling symlink, into an error instead of a file to
  // overwrite.
  fs::UniqueFd file(::openat(dir_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!file) return fs::last_error();
  if (auto failure = fs::write_all(file.get(), bytes)) return failure;
  // Closing can report a write error that surfaces late, so its result is the function's result.
  return file.close();
}

void remove_leftover_directories(const std::vector<std::string>& candidates) {
  for (const auto& candidate : candidates) {
    OpenedBase base = open_base_directory(candidate, false);
    if (base.verdict != BaseVerdict::usable) continue;
    std::vector<std::string> names;
    (void)fs::list_names(base.fd.get(), names);
    for (const auto& name : names) {
      auto marker = marker_of(name);
      if (!marker) continue;
      struct stat status {};
      if (::fstatat(base.fd.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (!S_ISDIR(status.st_mode) || status.st_uid != ::geteuid()) continue;
      // The calling process's own directories stay, as their marker matches a live process with
      // the same start time.
      if (!marker_owner_alive(*marker)) (void)fs::remove_tree(joined(candidate, name));
    }
  }
}

}  // namespace orvane::webview
