#pragma once
// File-system helpers: owned descriptors, path comparison by components, exclusive creation,
// atomic replacement and atomic link switching. No writer renames or replaces files on its own.

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/basic_result.hpp"

namespace orvane::fs {

namespace stdfs = std::filesystem;

// A value, or the operating system's error that kept it from being made.
template <typename T>
using IoResult = BasicResult<T, std::error_code>;

// A file descriptor owned once; closing ignores EINTR.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);
  // Closes now and reports a failure of close itself.
  std::error_code close();

 private:
  int fd_ = -1;
};

std::error_code last_error();

// Every piece of a path between its "/" separators, empty ones included: "/a//b/" gives "", "a", "",
// "b" and "", and "" gives one empty piece. The pieces point into `path`.
std::vector<std::string_view> split_path(std::string_view path);

// The components of a path: the non-empty pieces between "/" separators, where "." pieces count
// only at the very beginning and ".." pieces count as they stand. A leading "/" is a component.
std::vector<std::string> path_components(std::string_view path);
// Paths equal component by component (repeated and trailing separators and inner "." ignored).
bool paths_equal(std::string_view a, std::string_view b);
// True when `path`'s components begin with all of `prefix`'s components (a path is inside itself).
bool path_starts_with(std::string_view path, std::string_view prefix);

// lstat: the status, or the error when it fails.
IoResult<struct stat> lstat_path(const stdfs::path& path);
// Whether `path` (links followed) names the file open on `fd`, by device and inode: false when
// nothing is there; the error when either cannot be examined.
IoResult<bool> names_file(const stdfs::path& path, int fd);

// Opens `path` for writing, creating it exclusively with `mode` (before the umask).
IoResult<UniqueFd> create_exclusive(const stdfs::path& path, mode_t mode);

// Writes all bytes, retrying short writes and EINTR.
std::error_code write_all(int fd, std::string_view bytes);
// Reads the whole descriptor; with `limit`, stops after limit+1 bytes so the caller can tell "too large".
IoResult<std::string> read_all(int fd, std::optional<std::size_t> limit = std::nullopt);
// Reads a whole file (following links).
IoResult<std::string> read_file(const stdfs::path& path, std::optional<std::size_t> limit = std::nullopt);

// The most a local record (receipt, policy, manifest) may hold; the records are a few KB.
inline constexpr std::size_t kMaxRecordBytes = 1024 * 1024;

// Opens `path` (relative to `dir_fd` when it is relative; AT_FDCWD for the working directory) for
// reading without following a final link and without blocking, so a pipe or device put in its place
// is never waited on, and gives the opened descriptor's status.
struct OpenedFile {
  UniqueFd fd;
  struct stat status;
};
IoResult<OpenedFile> open_no_follow_at(int dir_fd, const stdfs::path& path);
// Walks down `names` from the directory `from` one component at a time, following no link: the
// last directory reached, opened with O_PATH. A component that is a link fails with ELOOP, one that
// is no directory with ENOTDIR.
IoResult<UniqueFd> walk_no_follow(UniqueFd from, const std::vector<std::string>& names);
// Reads the local record at `path`: opened as open_no_follow_at does, checked through the descriptor
// to be a regular file (else std::errc::invalid_argument) of at most `limit` bytes (else
// std::errc::file_too_large, before anything is read), then read from that descriptor only.
IoResult<std::string> read_record_file(const stdfs::path& path, std::size_t limit = kMaxRecordBytes);

// The extended attributes of the file open on `fd` (not an O_PATH descriptor), each name with its
// value, in the order the file system lists them; none where the file system keeps none. The error
// when any of them cannot be read. Only what the caller may see is listed: trusted.* names, for
// one, only with CAP_SYS_ADMIN.
using ExtendedAttributes = std::vector<std::pair<std::string, std::string>>;
IoResult<ExtendedAttributes> read_extended_attributes(int fd);

std::error_code fsync_fd(int fd);
std::error_code fsync_directory(const stdfs::path& directory);

// Replaces `target` atomically: the bytes go to "<target>.<pid>.tmp" (mode 0600) beside it, which is
// synced, given `mode`, and renamed over the target; then the parent directory is synced. On failure
// the temporary file is removed and the target is untouched. `replaced`, when given, tells whether the
// rename happened, so a caller can tell a failed sync of the directory from an untouched target.
std::error_code atomic_replace_file(const stdfs::path& target, std::string_view bytes, mode_t mode = 0600,
                                    bool* replaced = nullptr);

// Points the link `link` at `target` atomically: the link is created as `side_name` in the same
// directory and renamed over `link`; then the directory is synced.
std::error_code switch_symlink(const stdfs::path& link, const stdfs::path& target, const stdfs::path& side_name);

// Creates the symbolic link `link` holding `target_text` as it stands.
std::error_code make_symlink(std::string_view target_text, const stdfs::path& link);
// The text a symbolic link holds.
IoResult<std::string> read_link_text(const stdfs::path& link);
// rename(2): moves `from` over `to` in one step.
std::error_code rename_over(const stdfs::path& from, const stdfs::path& to);
// Removes a file or link (unlink).
std::error_code remove_file(const stdfs::path& path);
// Removes a file or link; a missing name is not an error. A directory is not removed (EISDIR).
std::error_code remove_if_present(const stdfs::path& path);
// Flushes the whole file system that holds `path` (syncfs).
std::error_code sync_file_system(const stdfs::path& path);

// A whole file mapped read-only; the view is valid while the owner lives.
class MappedFile {
 public:
  MappedFile() = default;
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  // Maps the file at `path` (following links); an empty file gives an empty view.
  static IoResult<MappedFile> open(const stdfs::path& path);
  // Maps the regular file open on `fd`, which stays the caller's.
  static IoResult<MappedFile> map(int fd);
  std::string_view bytes() const { return {static_cast<const char*>(data_), size_}; }

 private:
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

// The file's name ends with "." and exactly this extension (case-sensitive).
bool has_extension(const stdfs::path& path, std::string_view extension);

}  // namespace orvane::fs
