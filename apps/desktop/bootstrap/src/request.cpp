#include "request.hpp"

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
         text::is_hex_of_length(request.artifact_digest, 64) &&
         request.nonce.size() >= 32;
}

}  // namespace

std::filesystem::path request_directory(const std::filesystem::path& home) { return home / ".orvane" / "run"; }

Status assert_current_user(unsigned owner) {
  if (owner != static_cast<unsigned>(::geteuid())) return BootstrapError::new_("request-owner-invalid");
  return Status::success();
}

Result<contracts::BootstrapRequestV1> read_request(std::string_view path_text, contracts::BootstrapOperation operation,
                                                   const std::filesystem::path& home) {
  const std::filesystem::path directory = request_directory(home);
  if (!is_request_path(path_text, directory)) return BootstrapError::new_("request-path-invalid");

  struct stat directory_status {};
  if (fs::lstat_path(directory, directory_status)) return BootstrapError::new_("request-directory-invalid");
  if (!S_ISDIR(directory_status.st_mode) || (directory_status.st_mode & 0077) != 0)
    return BootstrapError::new_("request-directory-invalid");
  if (auto owner = assert_current_user(directory_status.st_uid); !owner) return std::move(owner).error();

  const std::filesystem::path path(path_text);
  struct stat file_status {};
  if (fs::lstat_path(path, file_status)) return BootstrapError::new_("request-read-failed");
  if (!S_ISREG(file_status.st_mode)) return BootstrapError::new_("request-path-invalid");
  if (auto owner = assert_current_user(file_status.st_uid); !owner) return std::move(owner).error();
  if ((file_status.st_mode & 0077) != 0) return BootstrapError::new_("request-permissions-invalid");

  std::string bytes;
  {
    // Not through a link, and without blocking should the name have been swapped for a pipe.
    fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return BootstrapError::new_("request-read-failed");
    if (fs::read_all(fd.get(), bytes, kMaxRequestBytes)) return BootstrapError::new_("request-read-failed");
  }
  if (bytes.size() > kMaxRequestBytes) return BootstrapError::new_("request-too-large");

  auto parsed = contracts::BootstrapRequestV1::deserialize(bytes);
  if (!parsed) return BootstrapError::new_("request-invalid");
  contracts::BootstrapRequestV1 request = std::move(parsed).value();
  if (!fields_valid(request, operation)) return BootstrapError::new_("request-invalid");

  if (auto consumed = consume_nonce(directory, request.nonce); !consumed) return std::move(consumed).error();
  // From here on the nonce stays used whatever happens.
  if (::unlink(path.c_str()) != 0) return BootstrapError::new_("request-delete-failed");
  return request;
}

Status consume_nonce(const std::filesystem::path& request_directory, std::string_view nonce) {
  const std::filesystem::path store = request_directory / "consumed";
  const std::filesystem::path marker = store / (crypto::sha256_hex(nonce) + ".nonce");

  std::error_code error;
  std::filesystem::create_directories(store, error);  // mode 0777 before the umask
  if (error) return BootstrapError::new_("request-nonce-store-failed");
  // Restricted every time: a store widened between runs is closed again.
  if (::chmod(store.c_str(), 0700) != 0) return BootstrapError::new_("request-nonce-store-failed");

  // The exclusive creation decides between concurrent runs presenting the same nonce.
  fs::UniqueFd fd;
  if (fs::create_exclusive(marker, 0666, fd)) return BootstrapError::new_("request-nonce-replayed");
  if (fs::write_all(fd.get(), kMarkerContent)) return BootstrapError::new_("request-nonce-store-failed");
  if (::fchmod(fd.get(), 0600) != 0) return BootstrapError::new_("request-nonce-store-failed");
  fd.reset();
  return Status::success();
}

}  // namespace orvane::request
