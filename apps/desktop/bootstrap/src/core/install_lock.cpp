#include "core/install_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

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
    // The path must still name what was locked; removed or replaced meanwhile, what it names now is
    // locked instead.
    auto still_named = fs::names_file(directory, fd.get());
    if (!still_named) return BootstrapError::with_source(codes::receipt_read_failed, still_named.error());
    if (still_named.value()) return fd;
  }
}

}  // namespace orvane
