#include "agent/system.hpp"

#include <limits.h>
#include <stdlib.h>

#include <cerrno>
#include <memory>

#include "base/error.hpp"
#include "base/fs.hpp"

namespace orvane::agent {

namespace {

bool holds_nul(const std::filesystem::path& path) { return path.native().find('\0') != std::string::npos; }

}  // namespace

std::string system_error_text(std::error_code error) { return io_error_text(error); }

TextResult<std::filesystem::path> canonicalize(const std::filesystem::path& path) {
  if (holds_nul(path)) return ErrorText{std::string(kNulInPath)};
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
  if (!resolved) return ErrorText{system_error_text(fs::last_error())};
  return std::filesystem::path(resolved.get());
}

Presence entry_presence(const std::filesystem::path& path) {
  if (holds_nul(path)) return Presence::Unknown;
  struct stat info;
  if (::lstat(path.c_str(), &info) == 0) return Presence::Present;
  return errno == ENOENT ? Presence::Missing : Presence::Unknown;
}

TextResult<struct stat> stat_path(const std::filesystem::path& path) {
  if (holds_nul(path)) return ErrorText{std::string(kNulInPath)};
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) return ErrorText{system_error_text(fs::last_error())};
  return info;
}

}  // namespace orvane::agent
