/*
 * Brings an installation to an offered release: the install root is first put in order, then the
 * versions are compared, the archive is downloaded into the staging directory, verified on disk
 * and handed to activation. Each stage runs only if the one before it succeeded, and once the
 * download has begun, a failure up to and including activation removes the downloaded file.
 * Versions are ordered by semantic version and then by build metadata, so two builds of one
 * version still have a newer and an older side.
 */
#include "update/apply_update.hpp"

#include <fcntl.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "base/fs.hpp"
#include "base/https.hpp"
#include "base/text.hpp"
#include "core/build_config.hpp"
#include "core/verification.hpp"
#include "update/activate.hpp"

namespace orvane::update {

namespace {

constexpr std::size_t kWriteBufferSize = 1 << 20;

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::vector<std::string_view> split_build(std::string_view build) {
  if (build.empty()) return {};
  return text::split(build, '.');
}

// Digit-only build identifiers: by value with leading zeros ignored, then the shorter text first.
int compare_numeric_identifiers(std::string_view a, std::string_view b) {
  auto strip = [](std::string_view s) {
    std::size_t first = s.find_first_not_of('0');
    return first == std::string_view::npos ? std::string_view{} : s.substr(first);
  };
  std::string_view x = strip(a), y = strip(b);
  // With leading zeros gone, more digits means a larger number, so values of any length compare
  // without integer conversion and cannot overflow: "10" beats "9" by length. "007" and "7" both
  // strip to "7", and the original lengths then put "7" first.
  if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
  if (x != y) return x < y ? -1 : 1;
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return 0;
}

// A missing build sorts before a present one. Otherwise the dot-separated identifiers are compared
// pairwise and the first difference decides: "1.2" comes before "1.10" because 2 < 10.
int compare_build(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) {
    if (a.empty() == b.empty()) return 0;
    return a.empty() ? -1 : 1;
  }
  auto x = split_build(a), y = split_build(b);
  for (std::size_t i = 0; i < std::min(x.size(), y.size()); ++i) {
    bool xn = all_digits(x[i]), yn = all_digits(y[i]);
    int order = 0;
    if (xn && yn) {
      order = compare_numeric_identifiers(x[i], y[i]);
    } else if (xn != yn) {
      // A digit-only identifier sorts before one with other characters, so "99" comes before "a".
      order = xn ? -1 : 1;
    } else if (x[i] != y[i]) {
      order = x[i] < y[i] ? -1 : 1;
    }
    if (order != 0) return order;
  }
  // All shared identifiers are equal here, so the one with fewer comes first: "1" before "1.0".
  if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
  return 0;
}

// The body goes to the file through one bounded buffer.
class BodyWriter {
 public:
  explicit BodyWriter(int fd) : fd_(fd) { buffer_.reserve(kWriteBufferSize); }
  std::error_code append(std::string_view bytes) {
    // Flushing before the append keeps the buffer within its reserved capacity, so it does not
    // reallocate.
    if (buffer_.size() + bytes.size() > kWriteBufferSize) {
      if (auto error = flush()) return error;
    }
    // The buffer is empty whenever this is reached with so large a chunk, so writing it directly
    // keeps the bytes in order.
    if (bytes.size() >= kWriteBufferSize) return fs::write_all(fd_, bytes);
    buffer_.append(bytes);
    return {};
  }
  // Must be called once after the last append, or the buffered tail never reaches the file. The
  // buffer is emptied even when the write fails, so a failed flush cannot be repeated.
  std::error_code flush() {
    auto error = fs::write_all(fd_, buffer_);
    buffer_.clear();
    return error;
  }

 private:
  int fd_;
  std::string buffer_;
};

}  // namespace

int compare_release_versions(const semver::Version& a, const semver::Version& b) {
  if (int order = semver::compare(a, b); order != 0) return order;
  return compare_build(a.build, b.build);
}

std::filesystem::path download_file_path(const std::filesystem::path& install_root, std::string_view sha256) {
  return install_root / "staging" / (std::string(sha256) + ".download");
}

Status download(const contracts::DesktopArtifactV1& artifact, const std::filesystem::path& download_path,
                std::chrono::seconds timeout) {
  auto fail = [&](BootstrapError error) -> Status {
    (void)fs::remove_if_present(download_path);
    return error;
  };
  if (artifact.url.substr(0, 8) != "https://") return fail(BootstrapError::new_(codes::update_url_untrusted));

  https::ClientOptions options;
  options.answer_timeout = timeout;
  options.stall_timeout = timeout;
  options.extra_ca_pem = build::kExtraCaPem;
  options.receive_buffer_size = 256 * 1024;
  auto client = https::Client::create(options);
  if (!client) return fail(BootstrapError::new_(codes::update_download_failed));

  // The answer's status and length are judged before the file is made; the first failure stops the transfer.
  std::optional<BootstrapError> failure;
  bool accepted = false;
  fs::UniqueFd file;
  std::optional<BodyWriter> writer;
  std::uint64_t copied = 0;
  auto on_headers = [&](long status, long long content_length) {
    if (status < 200 || status > 299) {
      // This callback returns nothing, so a rejection is only recorded here; the sink refuses the
      // first body bytes, and an answer without a body is caught after the transfer.
      failure = BootstrapError::new_(codes::update_download_failed);
    } else if (content_length >= 0 && static_cast<unsigned long long>(content_length) != artifact.byte_length) {
      // A negative length skips this check; the byte count then decides.
      failure = BootstrapError::new_(codes::update_download_length_invalid);
    } else if (auto created = fs::create_exclusive(download_path, 0666); !created) {
      failure = BootstrapError::new_(codes::update_stage_failed);
    } else {
      file = std::move(created).value();
      accepted = true;
      writer.emplace(file.get());
    }
  };
  auto sink = [&](std::string_view bytes) {
    // This test also guards the writer, which exists only once the headers were accepted.
    if (failure) return false;
    // At most byteLength + 1 bytes are taken: one byte more already proves the body too long.
    std::uint64_t room = artifact.byte_length + 1 - copied;
    // With a byte length of 100 and 90 bytes copied, room is 11: a 50-byte chunk is cut to 11,
    // copied becomes 101 and the length check below fails.
    std::string_view take = bytes.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(room, bytes.size())));
    if (writer->append(take)) {
      failure = BootstrapError::new_(codes::update_download_failed);
      return false;
    }
    copied += take.size();
    if (copied > artifact.byte_length) {
      failure = BootstrapError::new_(codes::update_download_length_invalid);
      return false;
    }
    return true;
  };
  https::Response response = client->get(artifact.url, sink, on_headers);
  // Looked at before the transport result, so that the specific code is reported and not the
  // general download failure.
  if (failure) return fail(std::move(*failure));
  if (!response.transport_ok || !accepted) return fail(BootstrapError::new_(codes::update_download_failed));
  // Up to 1 MiB may still sit in the buffer, so this has to come before the sync.
  if (writer->flush()) return fail(BootstrapError::new_(codes::update_download_failed));
  // Catches a body that ended early; one that is too long was stopped in the sink.
  if (copied != artifact.byte_length) return fail(BootstrapError::new_(codes::update_download_length_invalid));
  if (fs::fsync_fd(file.get())) return fail(BootstrapError::new_(codes::update_stage_failed));
  if (file.close()) return fail(BootstrapError::new_(codes::update_stage_failed));
  return Status::success();
}

Status apply_update(const contracts::NativeInstallReceiptV1& receipt,
                    const contracts::DesktopChannelManifestV1& manifest, const contracts::DesktopArtifactV1& artifact,
                    int root_lock) {
  // Runs before the version checks, so leftovers of a killed run are dealt with even when the
  // offer is then refused.
  ORVANE_TRY(recover_installation(receipt, root_lock));
  auto installed = semver::parse(receipt.desktop_version);
  if (!installed) return BootstrapError::new_(codes::receipt_version_invalid);
  auto offered = semver::parse(manifest.desktop_version);
  if (!offered || !semver::is_valid(manifest.cli_version)) return BootstrapError::new_(codes::manifest_version_invalid);
  // An equal version passes, so the same release can be applied again. With "1.4.0+10" installed,
  // an offer of "1.4.0+2" is blocked.
  if (compare_release_versions(*offered, *installed) < 0) return BootstrapError::new_(codes::update_downgrade_blocked);

  std::filesystem::path install_root(receipt.install_root);
  std::error_code error;
  std::filesystem::create_directories(install_root / "staging", error);
  if (error) return BootstrapError::new_(codes::update_stage_failed);

  std::filesystem::path download_path = download_file_path(install_root, artifact.sha256);
  // A failed download removes its own file, so the cleanup helper is needed only from here on.
  ORVANE_TRY(download(artifact, download_path));

  auto fail = [&](BootstrapError failure) -> Status {
    (void)fs::remove_if_present(download_path);
    return failure;
  };
  // The download is opened once: the bytes verified here are the bytes unpacked, whatever is put
  // under its name in between.
  fs::UniqueFd archive(::open(download_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!archive) return fail(BootstrapError::new_(codes::update_download_read_failed));
  {
    // The whole archive, as it reached the disk, for verification only; the mapping ends here.
    auto mapped = fs::MappedFile::map(archive.get());
    if (!mapped) return fail(BootstrapError::new_(codes::update_download_read_failed));
    if (auto verified = verification::verify_bytes(mapped->bytes(), artifact.byte_length, artifact.sha256,
                                                   artifact.signature, artifact.signing_key_id);
        !verified) {
      return fail(std::move(verified).error());
    }
  }
  if (auto identity = verification::verify_os_signature(download_path, artifact.os_signing_identity); !identity) {
    return fail(std::move(identity).error());
  }
  if (auto activated = activate(receipt, manifest, archive.get(), artifact.sha256, root_lock); !activated) {
    return fail(std::move(activated).error());
  }
  // The new release is already active at this point: this error reports a leftover file, not a
  // failed switch.
  if (fs::remove_file(download_path)) return BootstrapError::new_(codes::update_stage_cleanup_failed);
  return Status::success();
}

}  // namespace orvane::update
