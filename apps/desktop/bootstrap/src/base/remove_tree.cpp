#include "base/remove_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "base/fs.hpp"

namespace orvane::fs {

namespace {

// The file system a directory lies on: its device and, where the kernel tells it, the mount it is
// reached through (a bind mount of a directory of the same device has a mount of its own).
struct Mount {
  dev_t device = 0;
  std::uint64_t mount_id = 0;
  bool has_mount_id = false;
};

// The mount of `name` below `dir_fd` (the directory open on `dir_fd` itself when `name` is empty),
// never following a link.
std::error_code mount_of(int dir_fd, const char* name, Mount& mount) {
  struct statx status {};
  int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (*name == '\0' ? AT_EMPTY_PATH : 0);
  if (::statx(dir_fd, name, flags, STATX_BASIC_STATS | STATX_MNT_ID, &status) != 0) return last_error();
  mount.device = ::makedev(status.stx_dev_major, status.stx_dev_minor);
  mount.has_mount_id = (status.stx_mask & STATX_MNT_ID) != 0;
  mount.mount_id = mount.has_mount_id ? status.stx_mnt_id : 0;
  return {};
}

// A directory below the tree's top on another file system, or reached through another mount (a
// mount point), is neither entered nor changed: the walk fails there, as for any entry that cannot
// be removed.
bool same_mount(const Mount& a, const Mount& b) {
  return a.device == b.device && (!a.has_mount_id || !b.has_mount_id || a.mount_id == b.mount_id);
}

std::error_code stays_on(const Mount& top, int dir_fd, const char* name) {
  Mount here;
  if (auto error = mount_of(dir_fd, name, here)) return error;
  if (!same_mount(here, top)) return std::error_code(EXDEV, std::generic_category());
  return {};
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
  Mount mount;
  if (auto error = mount_of(current.get(), "", mount)) return error;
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
      if (auto error = stays_on(mount, current.get(), name.c_str())) {
        if (error.value() == ENOENT) continue;
        return error;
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
      // What was opened is what was examined: something mounted there meanwhile is left as well.
      if (auto error = stays_on(mount, child.get(), "")) return error;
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

std::error_code remove_tree(const std::filesystem::path& path) {
  if (auto error = empty_tree(path, {})) return error;
  // rmdir does not follow a final link either: a link put in the directory's place fails here.
  if (::rmdir(path.c_str()) != 0) return last_error();
  return {};
}

IoResult<bool> is_mount_point_at(int dir_fd, const std::string& name) {
  Mount directory;
  Mount entry;
  if (auto error = mount_of(dir_fd, "", directory)) return error;
  if (auto error = mount_of(dir_fd, name.c_str(), entry)) return error;
  return !same_mount(directory, entry);
}

std::error_code remove_tree_contents(const std::filesystem::path& path, std::string_view kept) {
  return empty_tree(path, kept);
}

}  // namespace orvane::fs
