#include "core/install_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

namespace orvane {

Result<fs::UniqueFd> lock_installation(const std::filesystem::path& receipt_path) {
  const std::filesystem::path directory = receipt_path.parent_path();
  while (true) {
    // Opened close-on-exec: a health-check child never inherits the lock.
    fs::UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) {
      if (errno == ENOENT) return fs::UniqueFd();
      return BootstrapError::with_source(codes::receipt_read_failed, fs::last_error());
    }
    while (::flock(fd.get(), LOCK_EX) != 0) {
      if (errno != EINTR) return BootstrapError::with_source(codes::receipt_read_failed, fs::last_error());
    }
    struct stat locked {};
    struct stat named {};
    if (::fstat(fd.get(), &locked) != 0)
      return BootstrapError::with_source(codes::receipt_read_failed, fs::last_error());
    if (::stat(directory.c_str(), &named) != 0) {
      if (errno == ENOENT) continue;  // removed while this run waited
      return BootstrapError::with_source(codes::receipt_read_failed, fs::last_error());
    }
    if (locked.st_dev == named.st_dev && locked.st_ino == named.st_ino) return fd;
    // Replaced while this run waited: lock what the path names now.
  }
}

}  // namespace orvane
