#include "agent/file_ops.hpp"

#include <dirent.h>
#include <fcntl.h>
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

// Writes `content` to a new file beside the held entry, flushes it, gives it the target's owner,
// group and permission bits, and renames it over the target (`existing`: its status; null when it
// is missing, and the new file keeps its creation mode). On any failure the temporary file is
// removed and the target stays as it was.
Replaced replace_entry(const HeldEntry& held, std::string_view content, const struct stat* existing) {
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
  if (existing != nullptr) {
    struct stat made;
    if (::fstat(fd.get(), &made) != 0) return fail(fs::last_error());
    // The owner first: a change of owner may clear the set-id bits.
    if ((made.st_uid != existing->st_uid || made.st_gid != existing->st_gid) &&
        ::fchown(fd.get(), existing->st_uid, existing->st_gid) != 0) {
      discard();
      return {};
    }
    if (::fchmod(fd.get(), existing->st_mode & 07777) != 0) return fail(fs::last_error());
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
  if (::ftruncate(fd.get(), 0) != 0) return error_now();
  if (auto error = fs::write_all(fd.get(), content)) return system_error_text(error);
  if (auto error = fd.close()) return system_error_text(error);
  return std::nullopt;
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
  struct stat info;
  bool present = ::fstatat(held.directory.get(), held.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
  if (!present && errno != ENOENT) return Outcome::failure(error_now());
  if (present && S_ISLNK(info.st_mode)) return Outcome::failure(std::string(kChanged));
  // A missing target, or a file of one name, is replaced through a temporary file, so that a failed
  // write leaves it as it was; a file with more names (which must all see the new content), or an
  // entry that is no regular file, is written where it is.
  if (!present || (S_ISREG(info.st_mode) && info.st_nlink == 1)) {
    Replaced replaced = replace_entry(held, content, present ? &info : nullptr);
    if (replaced.failure) return Outcome::failure(*replaced.failure);
    if (replaced.done) return Outcome::output("Wrote " + std::string(path));
  }
  if (auto failure = write_in_place(held, content)) return Outcome::failure(*failure);
  return Outcome::output("Wrote " + std::string(path));
}

}  // namespace orvane::agent
