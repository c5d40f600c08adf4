#include "core/request.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/fs.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"

namespace orvane::request {

namespace {

constexpr std::size_t kMaxRequestBytes = 16384;
constexpr std::string_view kMarkerContent = "consumed\n";

// The path's parent is the request directory (by components) and its name has the extension "json".
bool is_request_path(std::string_view path_text, const std::filesystem::path& directory) {
  std::vector<std::string> components = fs::path_components(path_text);
  // A path without a parent, or whose parent is empty, never names a file in the request directory.
  if (components.size() < 2) return false;
  std::string name = components.back();
  components.pop_back();
  if (components != fs::path_components(directory.native())) return false;
  return fs::has_extension(std::filesystem::path(name), "json");
}

bool fields_valid(const contracts::BootstrapRequestV1& request, contracts::BootstrapOperation operation) {
  return request.schema_version == 1 && request.operation == operation && request.policy_id.size() >= 8 &&
         text::is_hex_of_length(request.artifact_digest, 64) && request.nonce.size() >= 32;
}

}  // namespace

std::filesystem::path request_directory(const std::filesystem::path& home) { return home / ".orvane" / "run"; }

Status assert_current_user(unsigned owner) {
  if (owner != static_cast<unsigned>(::geteuid())) return BootstrapError::new_(codes::request_owner_invalid);
  return Status::success();
}

Result<contracts::BootstrapRequestV1> read_request(std::string_view path_text, contracts::BootstrapOperation operation,
                                                   const std::filesystem::path& home) {
  const std::filesystem::path directory = request_directory(home);
  if (!is_request_path(path_text, directory)) return BootstrapError::new_(codes::request_path_invalid);

  // The directory is opened once, without following a link, and checked through that descriptor;
  // the request is examined, opened, read and removed relative to it, so a name swapped in between
  // is never the one used.
  fs::UniqueFd dir(::open(directory.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return BootstrapError::new_(codes::request_directory_invalid);
  struct stat directory_status {};
  if (::fstat(dir.get(), &directory_status) != 0) return BootstrapError::new_(codes::request_directory_invalid);
  if (!S_ISDIR(directory_status.st_mode) || (directory_status.st_mode & 0077) != 0)
    return BootstrapError::new_(codes::request_directory_invalid);
  ORVANE_TRY(assert_current_user(directory_status.st_uid));

  const std::string name = fs::path_components(path_text).back();
  // A trailing separator (or "/.") asks for a directory, which a request file never is.
  if (!path_text.ends_with(name)) return BootstrapError::new_(codes::request_read_failed);
  auto check_file = [](const struct stat& status) -> Status {
    if (!S_ISREG(status.st_mode)) return BootstrapError::new_(codes::request_path_invalid);
    ORVANE_TRY(assert_current_user(status.st_uid));
    if ((status.st_mode & 0077) != 0) return BootstrapError::new_(codes::request_permissions_invalid);
    return Status::success();
  };
  struct stat file_status {};
  if (::fstatat(dir.get(), name.c_str(), &file_status, AT_SYMLINK_NOFOLLOW) != 0)
    return BootstrapError::new_(codes::request_read_failed);
  ORVANE_TRY(check_file(file_status));

  std::string bytes;
  {
    // Not through a link, and without blocking should the name have been swapped for a pipe; what
    // was opened is checked again, as it may not be what was examined.
    auto opened = fs::open_no_follow_at(dir.get(), name);
    if (!opened) {
      return BootstrapError::new_(opened.error() == std::errc::too_many_symbolic_link_levels
                                      ? codes::request_path_invalid
                                      : codes::request_read_failed);
    }
    ORVANE_TRY(check_file(opened->status));
    auto read = fs::read_all(opened->fd.get(), kMaxRequestBytes);
    if (!read) return BootstrapError::new_(codes::request_read_failed);
    bytes = std::move(*read);
  }
  if (bytes.size() > kMaxRequestBytes) return BootstrapError::new_(codes::request_too_large);

  auto parsed = contracts::BootstrapRequestV1::deserialize(bytes);
  if (!parsed) return BootstrapError::new_(codes::request_invalid);
  contracts::BootstrapRequestV1 request = std::move(parsed).value();
  if (!fields_valid(request, operation)) return BootstrapError::new_(codes::request_invalid);

  ORVANE_TRY(consume_nonce(directory, request.nonce));
  // From here on the nonce stays used whatever happens.
  if (::unlinkat(dir.get(), name.c_str(), 0) != 0) return BootstrapError::new_(codes::request_delete_failed);
  return request;
}

Status consume_nonce(const std::filesystem::path& request_directory, std::string_view nonce) {
  const std::filesystem::path store = request_directory / "consumed";
  const std::filesystem::path marker = store / (crypto::sha256_hex(nonce) + ".nonce");

  std::error_code error;
  std::filesystem::create_directories(store, error);  // mode 0777 before the umask
  if (error) return BootstrapError::new_(codes::request_nonce_store_failed);
  // Restricted every time: a store widened between runs is closed again.
  if (::chmod(store.c_str(), 0700) != 0) return BootstrapError::new_(codes::request_nonce_store_failed);

  // The exclusive creation decides between concurrent runs presenting the same nonce.
  auto fd = fs::create_exclusive(marker, 0666);
  if (!fd) return BootstrapError::new_(codes::request_nonce_replayed);
  if (fs::write_all(fd->get(), kMarkerContent)) return BootstrapError::new_(codes::request_nonce_store_failed);
  if (::fchmod(fd->get(), 0600) != 0) return BootstrapError::new_(codes::request_nonce_store_failed);
  fd->reset();
  return Status::success();
}

}  // namespace orvane::request
