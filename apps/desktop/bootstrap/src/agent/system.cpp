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

std::error_code hold_parent(const std::filesystem::path& target, HeldEntry& out) {
  const std::string& text = target.native();
  if (holds_nul(target) || text.empty() || text[0] != '/') return std::make_error_code(std::errc::invalid_argument);
  std::vector<std::string> names;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t slash = text.find('/', at);
    if (slash == std::string::npos) slash = text.size();
    if (slash > at) names.push_back(text.substr(at, slash - at));
    at = slash + 1;
  }
  if (names.empty()) names.emplace_back(".");  // the root itself

  fs::UniqueFd directory(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!directory) return fs::last_error();
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    fs::UniqueFd next(::openat(directory.get(), names[i].c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return fs::last_error();
    struct stat info;
    if (::fstat(next.get(), &info) != 0) return fs::last_error();
    if (S_ISLNK(info.st_mode)) return std::make_error_code(std::errc::too_many_symbolic_link_levels);
    if (!S_ISDIR(info.st_mode)) return std::make_error_code(std::errc::not_a_directory);
    directory = std::move(next);
  }
  out.directory = std::move(directory);
  out.name = std::move(names.back());
  return {};
}

}  // namespace orvane::agent
