#include "base/remove_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/fs.hpp"

namespace orvane::fs {

namespace {

std::error_code list_names(int directory_fd, std::vector<std::string>& names) {
  // fdopendir takes over the descriptor it is given; it gets a copy so `directory_fd` stays ours.
  int copy = ::fcntl(directory_fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return last_error();
  DIR* stream = ::fdopendir(copy);
  if (stream == nullptr) {
    std::error_code error = last_error();
    ::close(copy);
    return error;
  }
  ::rewinddir(stream);
  std::error_code error;
  while (true) {
    errno = 0;
    struct dirent* entry = ::readdir(stream);
    if (entry == nullptr) {
      if (errno != 0) error = last_error();
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  ::closedir(stream);
  return error;
}

// Removes everything inside the open directory. The names are read first and the stream closed,
// so a deep tree holds one descriptor per level.
std::error_code empty_directory(int directory_fd) {
  std::vector<std::string> names;
  if (auto error = list_names(directory_fd, names)) return error;
  for (const std::string& name : names) {
    struct stat status {};
    if (::fstatat(directory_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return last_error();
    }
    if (S_ISDIR(status.st_mode)) {
      UniqueFd child(::openat(directory_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!child) {
        if (errno == ENOENT) continue;
        return last_error();
      }
      if (auto error = empty_directory(child.get())) return error;
      child.reset();
      if (::unlinkat(directory_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return last_error();
    } else if (::unlinkat(directory_fd, name.c_str(), 0) != 0 && errno != ENOENT) {
      return last_error();
    }
  }
  return {};
}

}  // namespace

std::error_code remove_tree(const std::filesystem::path& path) {
  UniqueFd root(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root) return last_error();
  if (auto error = empty_directory(root.get())) return error;
  root.reset();
  // rmdir does not follow a final link either: a link put in the directory's place fails here.
  if (::rmdir(path.c_str()) != 0) return last_error();
  return {};
}

}  // namespace orvane::fs
