#include "uninstall.hpp"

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
#include "receipt.hpp"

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
    case NativeInstalledEntryKind::Symlink:
      return fs::paths_equal(entry.path, (home / ".local/bin/orvane").native());
    default:
      return false;
  }
}

Status check_allowed(const contracts::NativeInstallReceiptV1& receipt) {
  if (!is_removable_root(receipt.install_root)) return BootstrapError::new_("uninstall-receipt-target-invalid");
  for (const NativeInstalledEntryV1& entry : receipt.installed_entries) {
    if (fs::paths_equal(entry.path, receipt.install_root) || is_inside_root(entry.path, receipt.install_root))
      continue;
    // Looked up again for each entry outside the install root, never for those inside it.
    std::optional<std::filesystem::path> home = home_directory();
    if (!home || !is_allowed_home_path(entry, *home)) return BootstrapError::new_("uninstall-receipt-target-invalid");
  }
  return Status::success();
}

// The SHA-256 of the regular file at `path`, read without following a link; none if it cannot be read.
std::optional<std::string> file_digest(const std::filesystem::path& path) {
  fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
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

// The target text of the link at `path`, unresolved; none if it cannot be read.
std::optional<std::string> link_target(const std::filesystem::path& path, off_t size_hint) {
  std::size_t size = size_hint > 0 ? static_cast<std::size_t>(size_hint) + 1 : 256;
  while (true) {
    std::string buffer(size, '\0');
    ssize_t got = ::readlink(path.c_str(), buffer.data(), buffer.size());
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

Status remove_entry(const NativeInstalledEntryV1& entry, std::string_view install_root) {
  const std::filesystem::path path(entry.path);
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) {
    if (errno == ENOENT) return Status::success();  // already gone
    return BootstrapError::new_("uninstall-target-read-failed");
  }

  // The type on disk now decides, not the recorded kind.
  if (S_ISREG(status.st_mode)) {
    if (entry.sha256) {
      std::optional<std::string> digest = file_digest(path);
      if (!digest) return BootstrapError::new_("uninstall-target-read-failed");
      if (*digest != *entry.sha256) return BootstrapError::new_("uninstall-target-drifted");
    }
    if (::unlink(path.c_str()) != 0) return BootstrapError::new_("uninstall-target-remove-failed");
    return Status::success();
  }

  if (S_ISLNK(status.st_mode)) {
    if (!same_link_target(link_target(path, status.st_size), entry.link_target))
      return BootstrapError::new_("uninstall-target-drifted");
    // The link itself, never what it points to.
    if (::unlink(path.c_str()) != 0) return BootstrapError::new_("uninstall-target-remove-failed");
    return Status::success();
  }

  // A directory or a special file: only the install root is removed, with its whole tree.
  if (fs::paths_equal(entry.path, install_root)) {
    if (fs::remove_tree(path)) return BootstrapError::new_("uninstall-target-remove-failed");
  }
  return Status::success();
}

}  // namespace

Status uninstall(const contracts::NativeInstallReceiptV1& receipt, const std::filesystem::path& receipt_path) {
  if (auto allowed = check_allowed(receipt); !allowed) return allowed;

  for (const NativeInstalledEntryV1& entry : receipt.installed_entries) {
    if (auto removed = remove_entry(entry, receipt.install_root); !removed) return removed;
  }

  // The receipt goes last; it is usually inside the install root and already gone.
  struct stat status {};
  if (::stat(receipt_path.c_str(), &status) != 0) return Status::success();
  if (::unlink(receipt_path.c_str()) != 0) return BootstrapError::new_("uninstall-receipt-remove-failed");
  return Status::success();
}

}  // namespace orvane::uninstall
