#pragma once
// The private directories the layer makes for its web processes and its tray (the navigation guard
// module, the tray icon): where they may be made, how they are made, and how the leftovers of runs
// that ended without their clean-up are recognised and removed. Free of GTK types.

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/fs.hpp"

namespace orvane::webview {

// The name prefixes of the two kinds of private directory.
inline constexpr std::string_view kGuardDirectoryPrefix = "orvane-webview";
inline constexpr std::string_view kTrayDirectoryPrefix = "orvane-tray";

// What a candidate base directory is found to be.
enum class BaseVerdict {
  usable,
  unavailable,         // it cannot be opened as a directory (missing, or not reachable)
  not_a_directory,     // a symbolic link or some other file
  other_owner,         // owned by someone other than the effective user
  writable_by_others,  // group or others may write in it (sticky or not)
  no_exec,             // on a file system mounted noexec, while code is to be mapped from it
};

// Judges the candidate base directory open on `fd` (opened without following a link): a directory
// owned by the effective user that no one else may write, and, when `for_code`, not on a noexec mount.
BaseVerdict judge_base_directory(int fd, bool for_code);

// The base directory at `path`, opened without following a link, and its verdict (with an invalid
// descriptor unless usable).
struct OpenedBase {
  fs::UniqueFd fd;
  BaseVerdict verdict = BaseVerdict::unavailable;
};
OpenedBase open_base_directory(const std::string& path, bool for_code);

// The candidate base directories, best first: the user's runtime directory, then the user's cache
// directory (the one the runtime directory falls back to). Relative paths are left out.
std::vector<std::string> base_directory_candidates();

// The marker a directory name carries of the process that made it: "<pid>-<start time>", the start
// time as /proc/<pid>/stat gives it (so that a process id used again does not pass for the owner);
// none when it cannot be read.
std::optional<std::string> process_marker(pid_t pid);

// Whether the process a marker names still runs (a process id now used by another process, or a
// process that ended, does not). When that cannot be told, the answer is yes.
bool marker_owner_alive(std::string_view marker);

// Makes a new directory "<prefix>-<marker>-<random>" with mode 0700 in the first usable candidate
// and calls `fill` with its descriptor; the directory and the file work are relative to directory
// descriptors, so a name swapped in between is never the one used. When the making or `fill` fails,
// what was made goes and the next candidate is tried. The new directory's path; none when no
// candidate served.
std::optional<std::string> make_private_directory(const std::vector<std::string>& candidates, std::string_view prefix,
                                                  bool for_code,
                                                  const std::function<std::error_code(int dir_fd)>& fill);

// Writes `bytes` as a new file `name` (created exclusively with `mode`, never through a link) in the
// directory open on `dir_fd`: the usual `fill` of make_private_directory.
std::error_code write_new_file_at(int dir_fd, const char* name, std::string_view bytes, mode_t mode);

// Removes, in each usable candidate, the directories of either prefix that carry the marker of a
// process no longer running and are owned by the effective user. Nothing else is touched: not a link,
// not another user's directory, not a name without a marker, not one whose owner still runs.
void remove_leftover_directories(const std::vector<std::string>& candidates);

}  // namespace orvane::webview
