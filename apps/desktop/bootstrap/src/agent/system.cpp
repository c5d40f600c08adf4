/*
 * Wraps path-related system calls for the local tools, turning failures into display text, a
 * Presence value or an error code. Paths holding a NUL byte are refused first, because c_str()
 * would end at that byte and the kernel would act on a different, shorter path. The calls keep no
 * shared state; hold_parent alone hands out an open descriptor, owned by the caller's HeldEntry.
 */
#include "agent/system.hpp"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "base/error.hpp"
#include "base/fs.hpp"

namespace orvane::agent {

namespace {

bool holds_nul(const std::filesystem::path& path) { return path.native().find('\0') != std::string::npos; }

}  // namespace

std::string system_error_text(std::error_code error) { return io_error_text(error); }

TextResult<std::filesystem::path> canonicalize(const std::filesystem::path& path) {
  if (holds_nul(path)) return ErrorText{std::string(kNulInPath)};
  // realpath allocates its result with malloc when given a null buffer, so the pointer is released
  // with free.
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
  if (!resolved) return ErrorText{system_error_text(fs::last_error())};
  return std::filesystem::path(resolved.get());
}

Presence entry_presence(const std::filesystem::path& path) {
  if (holds_nul(path)) return Presence::Unknown;
  struct stat info;
  if (::lstat(path.c_str(), &info) == 0) return Presence::Present;
  // Only ENOENT proves absence; a refused search permission (EACCES), for example, gives Unknown.
  return errno == ENOENT ? Presence::Missing : Presence::Unknown;
}

TextResult<struct stat> stat_path(const std::filesystem::path& path) {
  if (holds_nul(path)) return ErrorText{std::string(kNulInPath)};
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) return ErrorText{system_error_text(fs::last_error())};
  return info;
}

std::error_code hold_parent(const std::filesystem::path& target, HeldEntry& out) {
  const std::string& text = target.native();
  if (holds_nul(target) || text.empty() || text[0] != '/') return std::make_error_code(std::errc::invalid_argument);
  std::vector<std::string> names;
  for (std::string_view piece : fs::split_path(text)) {
    if (!piece.empty()) names.emplace_back(piece);
  }
  if (names.empty()) names.emplace_back(".");  // the root itself
  // "/a//b/c" walks a and b and leaves "c" as the name; "/" walks nothing and leaves ".".
  std::string name = std::move(names.back());
  names.pop_back();

  fs::UniqueFd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root) return fs::last_error();
  auto directory = fs::walk_no_follow(std::move(root), names);
  if (!directory) return directory.error();
  out.directory = std::move(*directory);
  out.name = std::move(name);
  return {};
}

}  // namespace orvane::agent
