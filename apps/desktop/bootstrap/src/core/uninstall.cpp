#include "core/uninstall.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "base/fs.hpp"
#include "base/home.hpp"
#include "base/remove_tree.hpp"
#include "base/sha256.hpp"
#include "core/receipt.hpp"

namespace orvane::uninstall {

namespace {

using contracts::NativeInstalledEntryKind;
using contracts::NativeInstalledEntryV1;

bool has_parent_component(std::string_view path) {
  auto components = fs::path_components(path);
  return std::find(components.begin(), components.end(), "..") != components.end();
}

bool is_filesystem_root(std::string_view path) { return fs::path_components(path) == std::vector<std::string>{"/"}; }

// A path with a ".." component never lies inside the install root.
bool is_inside_root(std::string_view path, std::string_view root) {
  return fs::path_starts_with(path, root) && !has_parent_component(path);
}

// The install root is removed as a whole tree, and everything below it is allowed: it must be an
// absolute path without "..", and neither the file-system root nor the home directory or a directory
// above it, both as written and once links are resolved.
bool is_removable_root(std::string_view root) {
  if (root.empty() || root.front() != '/' || has_parent_component(root) || is_filesystem_root(root)) return false;
  std::optional<std::filesystem::path> home = home_directory();
  if (!home) return false;
  if (fs::path_starts_with(home->native(), root)) return false;
  const std::string resolved_root = canonical_path(std::filesystem::path(root)).native();
  const std::string resolved_home = canonical_path(*home).native();
  return !is_filesystem_root(resolved_root) && !fs::path_starts_with(resolved_home, resolved_root);
}

bool is_allowed_home_path(const NativeInstalledEntryV1& entry, const std::filesystem::path& home) {
  switch (entry.kind) {
    case NativeInstalledEntryKind::File:
      return fs::paths_equal(entry.path, (home / ".local/share/applications/com.orvane.desktop").native()) ||
             fs::paths_equal(entry.path,
                             (home / ".local/share/icons/hicolor/512x512/apps/com.orvane.desktop.png").native());
    case NativeInstalledEntryKind::Symlink: return fs::paths_equal(entry.path, (home / ".local/bin/orvane").native());
    default: return false;
  }
}

Status check_allowed(const contracts::NativeInstallReceiptV1& receipt) {
  if (!is_removable_root(receipt.install_root)) return BootstrapError::new_(codes::uninstall_receipt_target_invalid);
  for (const NativeInstalledEntryV1& entry : receipt.installed_entries) {
    if (fs::paths_equal(entry.path, receipt.install_root) || is_inside_root(entry.path, receipt.install_root)) continue;
    // Looked up again for each entry outside the install root, never for those inside it.
    std::optional<std::filesystem::path> home = home_directory();
    if (!home || !is_allowed_home_path(entry, *home))
      return BootstrapError::new_(codes::uninstall_receipt_target_invalid);
  }
  return Status::success();
}

// The path of the first `count` components.
std::string join_components(const std::vector<std::string>& components, std::size_t count) {
  std::string path;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0 && path != "/") path += '/';
    path += components[i];
  }
  return path;
}

// The receipt's name when it lies directly in the directory described by `root_status`.
std::optional<std::string> receipt_name_in(const struct stat& root_status, const std::filesystem::path& receipt_path) {
  const std::vector<std::string> components = fs::path_components(receipt_path.native());
  if (components.size() < 2) return std::nullopt;
  struct stat status {};
  if (::stat(join_components(components, components.size() - 1).c_str(), &status) != 0) return std::nullopt;
  if (status.st_dev != root_status.st_dev || status.st_ino != root_status.st_ino) return std::nullopt;
  return components.back();
}

// The SHA-256 of the regular file `name` in `directory_fd`, read without following a link; none if it
// cannot be read.
std::optional<std::string> file_digest(int directory_fd, const std::string& name) {
  fs::UniqueFd fd(::openat(directory_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  crypto::Sha256 hash;
  std::vector<char> buffer(1 << 16);
  while (true) {
    ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (got == 0) break;
    hash.update(buffer.data(), static_cast<std::size_t>(got));
  }
  return hash.finish_hex();
}

// The target text of the link `name` in `directory_fd`, unresolved; none if it cannot be read.
std::optional<std::string> link_target(int directory_fd, const std::string& name, off_t size_hint) {
  std::size_t size = size_hint > 0 ? static_cast<std::size_t>(size_hint) + 1 : 256;
  while (true) {
    std::string buffer(size, '\0');
    ssize_t got = ::readlinkat(directory_fd, name.c_str(), buffer.data(), buffer.size());
    if (got < 0) return std::nullopt;
    if (static_cast<std::size_t>(got) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(got));
      return buffer;
    }
    size *= 2;  // possibly cut short: the link changed since lstat
  }
}

bool same_link_target(const std::optional<std::string>& current, const std::optional<std::string>& recorded) {
  if (!current || !recorded) return !current && !recorded;
  return fs::paths_equal(*current, *recorded);
}

// The directory that holds an entry, and the entry's name in it.
struct Place {
  fs::UniqueFd directory;
  std::string name;
};

// Opens the directory at `path` for lookups only; links in `path` are followed.
fs::UniqueFd open_lookup_directory(const std::string& path) {
  return fs::UniqueFd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

// Where the entry lies. An entry inside the install root is reached from the install root one
// component at a time, never through a link: a link on the way means the tree changed since it was
// recorded. Other entries (the install root, the home paths) are looked up in the directory their
// path names. The entry's own last component is never followed either, even when the path is written
// with a trailing separator. Nothing when a directory on the way is gone.
Result<std::optional<Place>> locate(std::string_view entry_path, std::string_view install_root) {
  const std::vector<std::string> components = fs::path_components(entry_path);
  std::size_t first_below_root = components.size();
  fs::UniqueFd directory;
  if (!fs::paths_equal(entry_path, install_root) && is_inside_root(entry_path, install_root)) {
    first_below_root = fs::path_components(install_root).size();
    directory = open_lookup_directory(std::string(install_root));
  } else if (components.size() > 1) {
    first_below_root = components.size() - 1;
    directory = open_lookup_directory(join_components(components, first_below_root));
  } else {
    return BootstrapError::new_(codes::uninstall_target_read_failed);  // the file-system root or an empty path
  }
  if (!directory) {
    if (errno == ENOENT) return std::optional<Place>();
    return BootstrapError::new_(codes::uninstall_target_read_failed);
  }
  const std::vector<std::string> on_the_way(components.begin() + static_cast<std::ptrdiff_t>(first_below_root),
                                            components.end() - 1);
  auto parent = fs::walk_no_follow(std::move(directory), on_the_way);
  if (!parent) {
    if (parent.error() == std::errc::too_many_symbolic_link_levels)
      return BootstrapError::new_(codes::uninstall_target_drifted);
    if (parent.error() == std::errc::no_such_file_or_directory) return std::optional<Place>();
    return BootstrapError::new_(codes::uninstall_target_read_failed);
  }
  return std::optional<Place>(Place{std::move(*parent), components.back()});
}

// What became of an entry in phase two.
enum class Removal { Done, RootEmptied };

// Removes one entry. The install root is emptied but for the receipt when the receipt lies directly in
// it, so that a failure anywhere before the last phase keeps the receipt for another run.
Result<Removal> remove_entry(const NativeInstalledEntryV1& entry, std::string_view install_root,
                             const std::filesystem::path& receipt_path) {
  ORVANE_ASSIGN_OR_RETURN(auto place, locate(entry.path, install_root));
  if (!place) return Removal::Done;  // already gone
  const int directory = place->directory.get();
  const std::string& name = place->name;
  struct stat status {};
  if (::fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return Removal::Done;  // already gone
    return BootstrapError::new_(codes::uninstall_target_read_failed);
  }

  // The type on disk now decides, not the recorded kind.
  if (S_ISREG(status.st_mode)) {
    if (entry.sha256) {
      std::optional<std::string> digest = file_digest(directory, name);
      if (!digest) return BootstrapError::new_(codes::uninstall_target_read_failed);
      if (*digest != *entry.sha256) return BootstrapError::new_(codes::uninstall_target_drifted);
    }
    if (::unlinkat(directory, name.c_str(), 0) != 0) return BootstrapError::new_(codes::uninstall_target_remove_failed);
    return Removal::Done;
  }

  if (S_ISLNK(status.st_mode)) {
    if (!same_link_target(link_target(directory, name, status.st_size), entry.link_target))
      return BootstrapError::new_(codes::uninstall_target_drifted);
    // The link itself, never what it points to.
    if (::unlinkat(directory, name.c_str(), 0) != 0) return BootstrapError::new_(codes::uninstall_target_remove_failed);
    return Removal::Done;
  }

  // A directory or a special file: only the install root is removed, with its whole tree.
  if (!fs::paths_equal(entry.path, install_root)) return Removal::Done;
  const std::filesystem::path root(entry.path);
  if (std::optional<std::string> receipt_name = receipt_name_in(status, receipt_path)) {
    if (fs::remove_tree_contents(root, *receipt_name))
      return BootstrapError::new_(codes::uninstall_target_remove_failed);
    return Removal::RootEmptied;
  }
  if (fs::remove_tree(root)) return BootstrapError::new_(codes::uninstall_target_remove_failed);
  return Removal::Done;
}

}  // namespace

Status uninstall(const contracts::NativeInstallReceiptV1& receipt, const std::filesystem::path& receipt_path) {
  ORVANE_TRY(check_allowed(receipt));

  bool root_emptied = false;
  for (const NativeInstalledEntryV1& entry : receipt.installed_entries) {
    // The receipt is the record a failed run is retried from: whether it is listed before or after
    // the install root, it goes last.
    if (fs::paths_equal(entry.path, receipt_path.native())) continue;
    ORVANE_ASSIGN_OR_RETURN(Removal removed, remove_entry(entry, receipt.install_root, receipt_path));
    if (removed == Removal::RootEmptied) root_emptied = true;
  }

  // The receipt goes last, then the install root it kept.
  struct stat status {};
  if (::stat(receipt_path.c_str(), &status) == 0 && ::unlink(receipt_path.c_str()) != 0)
    return BootstrapError::new_(codes::uninstall_receipt_remove_failed);
  if (root_emptied && ::rmdir(receipt.install_root.c_str()) != 0 && errno != ENOENT)
    return BootstrapError::new_(codes::uninstall_target_remove_failed);
  return Status::success();
}

}  // namespace orvane::uninstall
