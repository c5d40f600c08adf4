#include "agent/file_ops.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "agent/approval.hpp"
#include "agent/display.hpp"
#include "agent/folder.hpp"
#include "agent/system.hpp"
#include "base/fs.hpp"

namespace orvane::agent {

namespace {

std::string error_now() { return system_error_text(fs::last_error()); }

constexpr std::string_view kChanged = "File target changed during approval";

struct DirClose {
  void operator()(DIR* directory) const { ::closedir(directory); }
};

// The first `limit` characters of valid UTF-8 text.
std::string first_characters(std::string text, std::size_t limit) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80) {
      if (count == limit) {
        text.resize(at);
        break;
      }
      ++count;
    }
  }
  return text;
}

// A name for the temporary file beside `name`: hidden, marked as temporary, within the name length
// limit.
std::string temporary_name(const std::string& name) {
  static std::atomic<unsigned> serial{0};
  std::random_device random;
  char tag[32];
  std::snprintf(tag, sizeof tag, ".%08x%04x.tmp", random(), serial.fetch_add(1) & 0xFFFF);
  return "." + name.substr(0, 200) + tag;
}

// The outcome of writing through a temporary file: done, a failure (the target untouched), or
// neither, when the temporary file could not take the target's place unchanged and the target is
// to be written where it is.
struct Replaced {
  bool done = false;
  std::optional<std::string> failure;
};

// The existing target, open for writing, and its status read through that descriptor.
struct OpenTarget {
  int fd;
  struct stat status;
};

// The inode flags a user sets (chattr) and that a write where the file is keeps; none where the
// file system keeps none.
constexpr unsigned kKeptInodeFlags = FS_FL_USER_MODIFIABLE | FS_NOCOW_FL | FS_NOCOMP_FL | FS_DAX_FL;
std::optional<unsigned> inode_flags(int fd) {
  int flags = 0;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) return std::nullopt;
  return static_cast<unsigned>(flags) & kKeptInodeFlags;
}

// Gives the file open on `fd` the kept inode flags `wanted` (its other flags as they are); false
// where that cannot be done. The caller checks what the file then holds.
bool match_inode_flags(int fd, std::optional<unsigned> wanted) {
  int flags = 0;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) return !wanted;
  if (!wanted) return false;
  if ((static_cast<unsigned>(flags) & kKeptInodeFlags) == *wanted) return true;
  flags = static_cast<int>((static_cast<unsigned>(flags) & ~kKeptInodeFlags) | *wanted);
  return ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
}

// Attributes that belong to the content itself or grant privileges with it: a write where the file
// is drops or renews them, so a new file must not carry them over.
bool tied_to_the_content(std::string_view name) {
  return name == "security.capability" || name == "security.ima" || name == "security.evm";
}

fs::ExtendedAttributes sorted(fs::ExtendedAttributes attributes) {
  std::sort(attributes.begin(), attributes.end());
  return attributes;
}

// Gives the file open on `fd` exactly the extended attributes `wanted` (sorted): removes the ones it
// got on its own (a default ACL of the folder, a label of the policy) and sets the target's; false
// where one cannot be removed or set. The caller checks what the file then holds.
bool match_extended_attributes(int fd, const fs::ExtendedAttributes& wanted) {
  auto present = fs::read_extended_attributes(fd);
  if (!present) return false;
  for (const auto& [name, value] : *present) {
    bool kept = std::any_of(wanted.begin(), wanted.end(), [&](const auto& entry) { return entry.first == name; });
    if (!kept && ::fremovexattr(fd, name.c_str()) != 0) return false;
  }
  for (const auto& [name, value] : wanted) {
    if (::fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) != 0) return false;
  }
  return true;
}

// Writes `content` to a new file beside the held entry, flushes it, gives it the target's owner,
// group, extended attributes (ACLs and security labels among them), inode flags and permission
// bits, and renames it over the target (`existing`: the target open for writing; null when it is
// missing, and the new file keeps its creation mode). Whatever the new file could not take over unchanged
// leaves the target to be written where it is, as does a target whose set-id bits or attributes a
// write drops (the kernel does that on a write where the file is, not on a rename). On any failure
// the temporary file is removed and the target stays as it was.
Replaced replace_entry(const HeldEntry& held, std::string_view content, const OpenTarget* existing) {
  fs::ExtendedAttributes attributes;
  std::optional<unsigned> flags;
  if (existing != nullptr) {
    if ((existing->status.st_mode & (S_ISUID | S_ISGID)) != 0) return {};
    auto read = fs::read_extended_attributes(existing->fd);
    if (!read) return {};
    attributes = sorted(std::move(*read));
    for (const auto& entry : attributes) {
      if (tied_to_the_content(entry.first)) return {};
    }
    flags = inode_flags(existing->fd);
  }

  int directory = held.directory.get();
  std::string temporary;
  fs::UniqueFd fd;
  for (int attempt = 0; attempt < 8 && !fd; ++attempt) {
    temporary = temporary_name(held.name);
    fd.reset(::openat(directory, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd && errno != EEXIST) break;
  }
  if (!fd) {
    // A folder that takes no new entries still lets its files be written as before.
    if (errno == EACCES || errno == EPERM) return {};
    return {false, error_now()};
  }
  auto discard = [&] {
    fd.reset();
    ::unlinkat(directory, temporary.c_str(), 0);
  };
  auto fail = [&](std::error_code error) {
    discard();
    return Replaced{false, system_error_text(error)};
  };
  auto in_place = [&] {
    discard();
    return Replaced{};
  };
  if (existing != nullptr) {
    const struct stat& target = existing->status;
    struct stat made;
    if (::fstat(fd.get(), &made) != 0) return fail(fs::last_error());
    // The owner first: a change of owner may clear the set-id bits. The permission bits last: they
    // set an ACL's mask, which the target's own bits match.
    if ((made.st_uid != target.st_uid || made.st_gid != target.st_gid) &&
        ::fchown(fd.get(), target.st_uid, target.st_gid) != 0) {
      return in_place();
    }
    if (!match_extended_attributes(fd.get(), attributes) || !match_inode_flags(fd.get(), flags)) return in_place();
    if (::fchmod(fd.get(), target.st_mode & 07777) != 0) return fail(fs::last_error());
    auto now = fs::read_extended_attributes(fd.get());
    if (!now || sorted(std::move(*now)) != attributes || inode_flags(fd.get()) != flags) return in_place();
  }
  if (auto error = fs::write_all(fd.get(), content)) return fail(error);
  if (auto error = fs::fsync_fd(fd.get())) return fail(error);
  if (auto error = fd.close()) return fail(error);
  if (::renameat(directory, temporary.c_str(), directory, held.name.c_str()) != 0) {
    std::error_code error = fs::last_error();
    ::unlinkat(directory, temporary.c_str(), 0);
    return {false, system_error_text(error)};
  }
  return {true, std::nullopt};
}

// Truncates the regular file open for writing on `fd` and writes `content` into it; the failure
// message, or none.
std::optional<std::string> write_into(fs::UniqueFd fd, std::string_view content) {
  if (::ftruncate(fd.get(), 0) != 0) return error_now();
  if (auto error = fs::write_all(fd.get(), content)) return system_error_text(error);
  if (auto error = fd.close()) return system_error_text(error);
  return std::nullopt;
}

// Opens the held entry (created when missing), truncates it once it is known to be a regular file
// and writes `content` into it; the failure message, or none.
std::optional<std::string> write_in_place(const HeldEntry& held, std::string_view content) {
  fs::UniqueFd fd(::openat(held.directory.get(), held.name.c_str(),
                           O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
  if (!fd) {
    if (errno == ELOOP) return std::string(kChanged);
    return error_now();
  }
  struct stat info;
  if (::fstat(fd.get(), &info) != 0) return error_now();
  if (!S_ISREG(info.st_mode)) return std::string(kChanged);
  return write_into(std::move(fd), content);
}

}  // namespace

Outcome list_directory(const std::filesystem::path& folder, std::string_view path) {
  auto target = resolve_path(folder, path, false);
  if (!target) return Outcome::failure(target.error().text);

  // Opened where the resolution found it: a name swapped for a link since then is not followed.
  HeldEntry held;
  if (auto error = hold_parent(*target, held)) return Outcome::failure(system_error_text(error));
  fs::UniqueFd fd(::openat(held.directory.get(), held.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return Outcome::failure(error_now());
  std::unique_ptr<DIR, DirClose> directory(::fdopendir(fd.get()));
  if (!directory) return Outcome::failure(error_now());
  (void)fd.release();
  std::vector<std::string> names;
  while (names.size() < kMaxListedEntries) {
    errno = 0;
    struct dirent* entry = ::readdir(directory.get());
    if (entry == nullptr) {
      if (errno != 0) return Outcome::failure(error_now());
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.push_back(utf8_lossy(name));
  }
  std::sort(names.begin(), names.end());
  std::string listing;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) listing += '\n';
    listing += names[i];
  }
  return Outcome::output(first_characters(std::move(listing), kMaxListingCharacters));
}

Outcome read_file(const std::filesystem::path& folder, std::string_view path) {
  auto target = resolve_path(folder, path, false);
  if (!target) return Outcome::failure(target.error().text);
  HeldEntry held;
  if (auto error = hold_parent(*target, held)) return Outcome::failure(system_error_text(error));
  // The resolved target holds no link; one found here was put in its place since.
  struct stat info;
  if (::fstatat(held.directory.get(), held.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return Outcome::failure(error_now());
  }
  if (S_ISLNK(info.st_mode)) {
    return Outcome::failure(system_error_text(std::make_error_code(std::errc::too_many_symbolic_link_levels)));
  }
  if (!S_ISREG(info.st_mode)) return Outcome::failure("Read only regular files");

  // Non-blocking, so that a pipe put in the file's place cannot hold the open; the kind is checked
  // again on what was opened.
  fs::UniqueFd fd(::openat(held.directory.get(), held.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return Outcome::failure(error_now());
  if (::fstat(fd.get(), &info) != 0) return Outcome::failure(error_now());
  if (!S_ISREG(info.st_mode)) return Outcome::failure("Read only regular files");
  // At most kMaxReadBytes: read_all takes up to one byte past its limit.
  auto bytes = fs::read_all(fd.get(), kMaxReadBytes - 1);
  if (!bytes) return Outcome::failure(system_error_text(bytes.error()));
  return Outcome::output(utf8_lossy(*bytes));
}

Outcome write_file(OperationContext& context, const std::filesystem::path& folder, std::string_view path,
                   std::string_view content) {
  if (content.size() > kMaxWriteBytes) return Outcome::failure("File content exceeds 12KB");
  auto target = resolve_path(folder, path, true);
  if (!target) return Outcome::failure(target.error().text);
  if (auto info = stat_path(*target); info && !S_ISREG(info->st_mode)) {
    return Outcome::failure("Write only regular files");
  }

  std::string text = "Folder: " + display_escape_path(folder) + "\nFile: " + display_escape(path) + "\n" +
                     std::to_string(content.size()) + " bytes. Existing content will be replaced.\n\n";
  text.append(content);
  auto message = approval_message(text);
  if (!message) return Outcome::failure(message.error().text);
  if (!ask_approval(context, kWriteTitle, *message)) return Outcome::output(std::string(kWriteDenied));

  auto again = resolve_path(folder, path, true);
  if (!again) return Outcome::failure(again.error().text);
  if (*again != *target) return Outcome::failure(std::string(kChanged));

  // Only the entry the resolution found is written: no link is followed on the way to it, and one
  // that took its name (or the name of a folder above it) means the target changed.
  HeldEntry held;
  if (auto error = hold_parent(*target, held)) {
    if (error == std::errc::too_many_symbolic_link_levels) return Outcome::failure(std::string(kChanged));
    return Outcome::failure(system_error_text(error));
  }
  // The target is opened for writing first, as a write where it is would open it: whatever refuses
  // that (its permission bits, an immutable or append-only file, a read-only mount, a security
  // module) refuses the write, and the file stays as it was.
  fs::UniqueFd fd(::openat(held.directory.get(), held.name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd && errno != ENOENT) {
    if (errno == ELOOP) return Outcome::failure(std::string(kChanged));
    return Outcome::failure(error_now());
  }
  // A missing target, or a file of one name, is replaced through a temporary file, so that a failed
  // write leaves it as it was; a file with more names (which must all see the new content), or one
  // whose attributes the new file could not take over, is written where it is.
  OpenTarget existing{fd.get(), {}};
  if (fd) {
    if (::fstat(fd.get(), &existing.status) != 0) return Outcome::failure(error_now());
    if (!S_ISREG(existing.status.st_mode)) return Outcome::failure(std::string(kChanged));
  }
  const std::string wrote = "Wrote " + std::string(path);
  if (!fd || existing.status.st_nlink == 1) {
    Replaced replaced = replace_entry(held, content, fd ? &existing : nullptr);
    if (replaced.failure) return Outcome::failure(*replaced.failure);
    if (replaced.done) return Outcome::output(wrote);
  }
  auto failure = fd ? write_into(std::move(fd), content) : write_in_place(held, content);
  if (failure) return Outcome::failure(*failure);
  return Outcome::output(wrote);
}

}  // namespace orvane::agent
