#pragma once
// Operating-system calls of the local tools, failing with the system error text.

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "agent/platform.hpp"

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

}  // namespace orvane::agent
