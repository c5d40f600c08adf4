#pragma once
// Operating-system calls of the local tools, failing with the system error text.

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "agent/platform.hpp"
#include "base/fs.hpp"

namespace orvane::agent {

// The display text of an I/O error: the C library's description and the error number.
std::string system_error_text(std::error_code error);
// The text for a path that holds a NUL byte (refused before any system call).
inline constexpr std::string_view kNulInPath = "path holds a NUL byte (invalid input)";

// The path made absolute with every symbolic link resolved.
TextResult<std::filesystem::path> canonicalize(const std::filesystem::path& path);

enum class Presence { Present, Missing, Unknown };
// Whether the entry exists, read without following a final symbolic link.
Presence entry_presence(const std::filesystem::path& path);

// stat() following links; the system error text when it fails.
TextResult<struct stat> stat_path(const std::filesystem::path& path);

// The directory that holds an entry, and the entry's name in it.
struct HeldEntry {
  fs::UniqueFd directory;  // opened with O_PATH
  std::string name;
};
// Reaches the directory holding `target` (an absolute path without symbolic links, as
// resolve_path gives it) from the root one component at a time, following no link on the way: a
// component that is a link now fails with ELOOP, one that is no directory with ENOTDIR. Whatever is
// then opened relative to `out.directory` is the entry at `target`, wherever links point.
std::error_code hold_parent(const std::filesystem::path& target, HeldEntry& out);

}  // namespace orvane::agent
