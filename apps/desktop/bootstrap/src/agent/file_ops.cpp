#include "agent/file_ops.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "agent/approval.hpp"
#include "agent/display.hpp"
#include "agent/folder.hpp"
#include "agent/system.hpp"
#include "base/fs.hpp"

namespace orvane::agent {

namespace {

std::string error_now() { return system_error_text(fs::last_error()); }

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
  static constexpr std::string_view kChanged = "File target changed during approval";
  if (*again != *target) return Outcome::failure(std::string(kChanged));

  // Only the entry the resolution found is written: no link is followed on the way to it, and one
  // that took its name (or the name of a folder above it) means the target changed.
  HeldEntry held;
  if (auto error = hold_parent(*target, held)) {
    if (error == std::errc::too_many_symbolic_link_levels) return Outcome::failure(std::string(kChanged));
    return Outcome::failure(system_error_text(error));
  }
  fs::UniqueFd fd(::openat(held.directory.get(), held.name.c_str(),
                           O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
  if (!fd) {
    if (errno == ELOOP) return Outcome::failure(std::string(kChanged));
    return Outcome::failure(error_now());
  }
  // Truncated only once it is known to be a regular file.
  struct stat info;
  if (::fstat(fd.get(), &info) != 0) return Outcome::failure(error_now());
  if (!S_ISREG(info.st_mode)) return Outcome::failure(std::string(kChanged));
  if (::ftruncate(fd.get(), 0) != 0) return Outcome::failure(error_now());
  if (auto error = fs::write_all(fd.get(), content)) return Outcome::failure(system_error_text(error));
  if (auto error = fd.close()) return Outcome::failure(system_error_text(error));
  return Outcome::output("Wrote " + std::string(path));
}

}  // namespace orvane::agent
