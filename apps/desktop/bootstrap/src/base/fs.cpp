#include "base/fs.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include "base/text.hpp"

namespace orvane::fs {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);  // EINTR after close still released the descriptor on Linux.
  fd_ = fd;
}

// Unlike reset, this reports a failed close. The descriptor is forgotten either way, so the
// destructor cannot close a number that may since have been reused.
std::error_code UniqueFd::close() {
  if (fd_ < 0) return {};
  int rc = ::close(fd_);
  fd_ = -1;
  if (rc != 0 && errno != EINTR) return last_error();
  return {};
}

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

std::vector<std::string_view> split_path(std::string_view path) { return text::split(path, '/'); }

// Drops empty pieces and every "." except one that leads a relative path: "/a//./b" gives "/",
// "a", "b", and "./a" gives ".", "a". A ".." is kept, since resolving it would need the disk.
std::vector<std::string> path_components(std::string_view path) {
  std::vector<std::string> components;
  if (!path.empty() && path[0] == '/') components.emplace_back("/");
  bool leading = components.empty();
  for (std::string_view piece : split_path(path)) {
    if (piece.empty()) continue;
    if (piece == ".") {
      if (leading && components.empty()) components.emplace_back(".");
    } else {
      components.emplace_back(piece);
      leading = false;
    }
  }
  return components;
}

bool paths_equal(std::string_view a, std::string_view b) { return path_components(a) == path_components(b); }

// Matches whole components, so "/a/bc" does not start with "/a/b". An empty prefix matches any
// path.
bool path_starts_with(std::string_view path, std::string_view prefix) {
  auto whole = path_components(path);
  auto head = path_components(prefix);
  if (head.size() > whole.size()) return false;
  for (std::size_t i = 0; i < head.size(); ++i) {
    if (whole[i] != head[i]) return false;
  }
  return true;
}

IoResult<struct stat> lstat_path(const stdfs::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return last_error();
  return status;
}

IoResult<bool> names_file(const stdfs::path& path, int fd) {
  struct stat opened {};
  struct stat named {};
  if (::fstat(fd, &opened) != 0) return last_error();
  if (::stat(path.c_str(), &named) != 0) {
    if (errno == ENOENT) return false;
    return last_error();
  }
  return opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

IoResult<UniqueFd> create_exclusive(const stdfs::path& path, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return last_error();
  return UniqueFd(fd);
}

std::error_code write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    // write may accept fewer bytes than offered; the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

IoResult<std::string> read_all(int fd, std::optional<std::size_t> limit) {
  std::string out;
  char buffer[65536];
  while (true) {
    std::size_t want = sizeof buffer;
    if (limit) {
      // One byte beyond the limit is allowed so that callers can tell a full read from an
      // oversized one: with limit 10, a result of 11 bytes means there was more.
      std::size_t cap = *limit + 1;
      if (out.size() >= cap) return out;
      want = std::min(want, cap - out.size());
    }
    ssize_t got = ::read(fd, buffer, want);
    if (got < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (got == 0) return out;
    out.append(buffer, static_cast<std::size_t>(got));
  }
}

IoResult<std::string> read_file(const stdfs::path& path, std::optional<std::size_t> limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return last_error();
  UniqueFd owned(fd);
  return read_all(fd, limit);
}

namespace {

// Fills `out` through `call`, which answers as the *xattr calls do (a size, or -1 with errno): first
// asked for the size, then for the bytes, again when they grew in between.
template <typename Call>
std::error_code read_sized(Call call, std::string& out) {
  while (true) {
    ssize_t size = call(nullptr, 0);
    if (size < 0) return last_error();
    out.resize(static_cast<std::size_t>(size));
    if (size == 0) return {};
    size = call(out.data(), out.size());
    if (size >= 0) {
      out.resize(static_cast<std::size_t>(size));
      return {};
    }
    if (errno != ERANGE) return last_error();
  }
}

}  // namespace

IoResult<ExtendedAttributes> read_extended_attributes(int fd) {
  std::string names;
  if (auto error = read_sized([fd](char* data, std::size_t size) { return ::flistxattr(fd, data, size); }, names)) {
    if (error == std::errc::not_supported) return ExtendedAttributes{};
    return error;
  }
  ExtendedAttributes attributes;
  for (std::size_t at = 0; at < names.size();) {
    std::string name(names.c_str() + at);
    at += name.size() + 1;
    if (name.empty()) continue;
    std::string value;
    auto get = [&](char* data, std::size_t size) { return ::fgetxattr(fd, name.c_str(), data, size); };
    if (auto error = read_sized(get, value)) return error;
    attributes.emplace_back(std::move(name), std::move(value));
  }
  return attributes;
}

IoResult<OpenedFile> open_no_follow_at(int dir_fd, const stdfs::path& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer. O_NOFOLLOW covers only the
  // last component of the path.
  OpenedFile opened{UniqueFd(::openat(dir_fd, path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)), {}};
  if (!opened.fd) return last_error();
  if (::fstat(opened.fd.get(), &opened.status) != 0) return last_error();
  return opened;
}

IoResult<UniqueFd> walk_no_follow(UniqueFd from, const std::vector<std::string>& names) {
  UniqueFd directory = std::move(from);
  for (const std::string& name : names) {
    UniqueFd next(::openat(directory.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return last_error();
    struct stat status {};
    if (::fstat(next.get(), &status) != 0) return last_error();
    // With O_PATH, O_NOFOLLOW opens the link itself instead of failing, so links must be refused
    // here.
    if (S_ISLNK(status.st_mode)) return std::make_error_code(std::errc::too_many_symbolic_link_levels);
    if (!S_ISDIR(status.st_mode)) return std::make_error_code(std::errc::not_a_directory);
    // Closes the previous directory; the next name is looked up relative to the one just checked.
    directory = std::move(next);
  }
  return directory;
}

IoResult<std::string> read_record_file(const stdfs::path& path, std::size_t limit) {
  ORVANE_ASSIGN_OR_RETURN(OpenedFile opened, open_no_follow_at(AT_FDCWD, path));
  if (!S_ISREG(opened.status.st_mode)) return std::make_error_code(std::errc::invalid_argument);
  // Refuses an oversized file before reading it; a size equal to the limit passes.
  if (opened.status.st_size < 0 || static_cast<std::uintmax_t>(opened.status.st_size) > limit)
    return std::make_error_code(std::errc::file_too_large);
  ORVANE_ASSIGN_OR_RETURN(std::string bytes, read_all(opened.fd.get(), limit));
  // Grown since the status was taken.
  if (bytes.size() > limit) return std::make_error_code(std::errc::file_too_large);
  return bytes;
}

std::error_code fsync_fd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return last_error();
  }
  return {};
}

std::error_code fsync_directory(const stdfs::path& directory) {
  int fd = ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return last_error();
  UniqueFd owned(fd);
  return fsync_fd(fd);
}

// `replaced` tells a failure before the rename, when the old file still stands, from a failed
// directory sync after it, when the new content is already in place.
std::error_code atomic_replace_file(const stdfs::path& target, std::string_view bytes, mode_t mode, bool* replaced) {
  if (replaced != nullptr) *replaced = false;
  stdfs::path temporary = target;
  // The same directory means the same file system, which rename requires. Process 42 writes
  // "name.42.tmp".
  temporary += "." + std::to_string(::getpid()) + ".tmp";
  // Fails with EEXIST if the temporary name is taken, and leaves that file alone. Mode 0600 keeps
  // the content private until the final mode is set.
  ORVANE_ASSIGN_OR_RETURN(UniqueFd fd, create_exclusive(temporary, 0600));
  auto fail = [&](std::error_code error) {
    fd.reset();
    ::unlink(temporary.c_str());
    return error;
  };
  if (auto error = write_all(fd.get(), bytes)) return fail(error);
  // Data must reach the disk before the rename, or a crash could leave the target name on an
  // incomplete file.
  if (auto error = fsync_fd(fd.get())) return fail(error);
  if (::fchmod(fd.get(), mode) != 0) return fail(last_error());
  if (auto error = fd.close()) return fail(error);
  if (::rename(temporary.c_str(), target.c_str()) != 0) return fail(last_error());
  if (replaced != nullptr) *replaced = true;
  return fsync_directory(target.parent_path());
}

std::error_code switch_symlink(const stdfs::path& link, const stdfs::path& target, const stdfs::path& side_name) {
  // The side link sits next to `link` so that the rename replaces it in one step: readers find the
  // old target or the new one, never a gap.
  stdfs::path side = link.parent_path() / side_name;
  ::unlink(side.c_str());
  if (::symlink(target.c_str(), side.c_str()) != 0) return last_error();
  if (::rename(side.c_str(), link.c_str()) != 0) {
    // Taken before unlink, which may overwrite errno.
    std::error_code error = last_error();
    ::unlink(side.c_str());
    return error;
  }
  return fsync_directory(link.parent_path());
}

std::error_code make_symlink(std::string_view target_text, const stdfs::path& link) {
  std::string target(target_text);
  if (::symlink(target.c_str(), link.c_str()) != 0) return last_error();
  return {};
}

IoResult<std::string> read_link_text(const stdfs::path& link) {
  std::string buffer(256, '\0');
  while (true) {
    ssize_t length = ::readlink(link.c_str(), buffer.data(), buffer.size());
    if (length < 0) return last_error();
    // readlink cuts long text silently, so a full buffer may be incomplete: a 256-byte target is
    // read again with 512 bytes.
    if (static_cast<std::size_t>(length) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(length));
      return buffer;
    }
    buffer.resize(buffer.size() * 2);
  }
}

std::error_code rename_over(const stdfs::path& from, const stdfs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
  return {};
}

std::error_code remove_file(const stdfs::path& path) {
  if (::unlink(path.c_str()) != 0) return last_error();
  return {};
}

std::error_code remove_if_present(const stdfs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return last_error();
  return {};
}

std::error_code sync_file_system(const stdfs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return last_error();
  UniqueFd owned(fd);
  // Flushes the whole file system that holds `path`, not just this directory.
  if (::syncfs(fd) != 0) return last_error();
  return {};
}

// The source is left empty, so only one object unmaps the region.
MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    if (data_ != nullptr) ::munmap(data_, size_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

MappedFile::~MappedFile() {
  if (data_ != nullptr) ::munmap(data_, size_);
}

IoResult<MappedFile> MappedFile::open(const stdfs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return last_error();
  UniqueFd owned(fd);
  return map(fd);
}

IoResult<MappedFile> MappedFile::map(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return last_error();
  if (!S_ISREG(status.st_mode)) return std::make_error_code(std::errc::invalid_argument);
  MappedFile mapped;
  if (status.st_size > 0) {
    void* data = ::mmap(nullptr, static_cast<std::size_t>(status.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (data == MAP_FAILED) return last_error();
    mapped.data_ = data;
    mapped.size_ = static_cast<std::size_t>(status.st_size);
    // One sequential pass per hash: ask for read-ahead.
    ::madvise(data, mapped.size_, MADV_SEQUENTIAL);
  }
  return mapped;
}

// `extension` comes without its dot and is compared with the text after the last one: "a.tar.gz"
// has "gz", not "tar.gz".
bool has_extension(const stdfs::path& path, std::string_view extension) {
  std::string name = path.filename().string();
  std::size_t dot = name.rfind('.');
  // A name made of a dot and the extension alone is a hidden name without extension.
  if (dot == std::string::npos || dot == 0) return false;
  return std::string_view(name).substr(dot + 1) == extension;
}

}  // namespace orvane::fs
