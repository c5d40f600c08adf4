#pragma once
// Removal of a whole directory tree that never follows a symbolic link.

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/fs.hpp"

namespace orvane::fs {

// Removes the directory at `path` with everything below it. The tree is walked through directory
// descriptors (openat/fstatat/unlinkat), so a symbolic link anywhere in it, or at `path` itself, is
// never followed: links below `path` are removed as links, and a link at `path` itself is refused.
// The walk holds a single directory open at a time, whatever the depth of the tree; it climbs back
// through ".." and checks that it arrives where it came from. It stays on the file system and mount of
// the directory at `path`: a directory below it that is a mount point (another file system, or a
// bind mount) is neither entered nor changed, and the walk ends there with EXDEV. A directory the user owns is given
// its owner's write bit before it is emptied, so trees unpacked with read-only directory modes go too. Entries that
// vanish while the walk runs are not an error. The first other failure ends the walk and is returned; what was removed
// before it stays removed.
std::error_code remove_tree(const std::filesystem::path& path);

// Adds the names in the directory open on `directory_fd` to `names` ("." and ".." left out), read
// through a copy of the descriptor; on a failure, the names read before it stay.
std::error_code list_names(int directory_fd, std::vector<std::string>& names);

// Whether the entry `name` in the directory open on `dir_fd` lies on another file system or mount than
// that directory, as a mount point does (the entry is examined without following a link).
IoResult<bool> is_mount_point_at(int dir_fd, const std::string& name);

// Removes everything below the directory at `path` as `remove_tree` does, except the entry named
// `kept` directly inside it (nothing is kept when `kept` is empty). The directory itself stays.
std::error_code remove_tree_contents(const std::filesystem::path& path, std::string_view kept);

}  // namespace orvane::fs
