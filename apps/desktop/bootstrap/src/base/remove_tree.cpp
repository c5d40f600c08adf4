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

// One directory on the way down: its identity, its name in the directory above, and the names
// read from it that are still to be removed. Only the deepest level has an open descriptor.
struct Level {
  dev_t device = 0;
  ino_t inode = 0;
  std::string name;
  std::vector<std::string> names;
  std::size_t next = 0;
};

// A directory of the user's own that its owner may not read, search or write (an archive can give
// it any mode) gets those bits before it is opened, so it can be listed and emptied. The change
// never follows a link: a link put in the directory's place fails it.
std::error_code make_enterable(int parent_fd, const char* name, const struct stat& status) {
  if (status.st_uid != ::geteuid() || (status.st_mode & S_IRWXU) == S_IRWXU) return {};
  if (::fchmodat(parent_fd, name, (status.st_mode & 07777) | S_IRWXU, AT_SYMLINK_NOFOLLOW) != 0) return last_error();
  return {};
}

// Opens a directory below `parent_fd` to empty it, without following a link.
UniqueFd open_directory(int parent_fd, const char* name) {
  return UniqueFd(::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Records the open directory as the new deepest level.
std::error_code enter(int directory_fd, std::string name, std::vector<Level>& levels) {
  struct stat status {};
  if (::fstat(directory_fd, &status) != 0) return last_error();
  Level level;
  level.device = status.st_dev;
  level.inode = status.st_ino;
  level.name = std::move(name);
  if (auto error = list_names(directory_fd, level.names)) return error;
  levels.push_back(std::move(level));
  return {};
}

// Empties the directory at `path` but for `kept` directly inside it, depth first. Going down, the
// parent's descriptor is closed once the child is open; coming back up, the parent is opened through
// "..", which is never a link, and must be the directory that was left.
std::error_code empty_tree(const std::filesystem::path& path, std::string_view kept) {
  struct stat top {};
  if (::fstatat(AT_FDCWD, path.c_str(), &top, AT_SYMLINK_NOFOLLOW) != 0) return last_error();
  if (S_ISDIR(top.st_mode)) {
    if (auto error = make_enterable(AT_FDCWD, path.c_str(), top)) return error;
  }
  UniqueFd current = open_directory(AT_FDCWD, path.c_str());
  if (!current) return last_error();
  std::vector<Level> levels;
  if (auto error = enter(current.get(), {}, levels)) return error;
  while (true) {
    Level& level = levels.back();
    if (level.next < level.names.size()) {
      const std::string name = level.names[level.next++];
      if (levels.size() == 1 && !kept.empty() && name == kept) continue;
      struct stat status {};
      if (::fstatat(current.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;
        return last_error();
      }
      if (!S_ISDIR(status.st_mode)) {
        if (::unlinkat(current.get(), name.c_str(), 0) != 0 && errno != ENOENT) return last_error();
        continue;
      }
      if (auto error = make_enterable(current.get(), name.c_str(), status)) {
        if (error.value() == ENOENT) continue;
        return error;
      }
      UniqueFd child = open_directory(current.get(), name.c_str());
      if (!child) {
        if (errno == ENOENT) continue;
        return last_error();
      }
      current = std::move(child);
      if (auto error = enter(current.get(), name, levels)) return error;
      continue;
    }
    if (levels.size() == 1) return {};

    // This level is empty: back up to its parent and remove it there.
    UniqueFd parent(::openat(current.get(), "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!parent) return last_error();
    struct stat status {};
    if (::fstat(parent.get(), &status) != 0) return last_error();
    const Level& above = levels[levels.size() - 2];
    // The directory was moved elsewhere while the walk ran: stop rather than act on another tree.
    if (status.st_dev != above.device || status.st_ino != above.inode)
      return std::error_code(ESTALE, std::generic_category());
    const std::string name = std::move(level.name);
    levels.pop_back();
    current = std::move(parent);
    if (::unlinkat(current.get(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return last_error();
  }
}

}  // namespace

std::error_code remove_tree(const std::filesystem::path& path) {
  if (auto error = empty_tree(path, {})) return error;
  // rmdir does not follow a final link either: a link put in the directory's place fails here.
  if (::rmdir(path.c_str()) != 0) return last_error();
  return {};
}

std::error_code remove_tree_contents(const std::filesystem::path& path, std::string_view kept) {
  return empty_tree(path, kept);
}

}  // namespace orvane::fs
