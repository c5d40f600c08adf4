#pragma once
// Removal of a whole directory tree that never follows a symbolic link.

#include <filesystem>
#include <system_error>

namespace orvane::fs {

// Removes the directory at `path` with everything below it. The tree is walked through directory
// descriptors (openat/fstatat/unlinkat), so a symbolic link anywhere in it, or at `path` itself, is
// never followed: links below `path` are removed as links, and a link at `path` itself is refused.
// Entries that vanish while the walk runs are not an error. The first other failure ends the walk and
// is returned; what was removed before it stays removed.
std::error_code remove_tree(const std::filesystem::path& path);

}  // namespace orvane::fs
