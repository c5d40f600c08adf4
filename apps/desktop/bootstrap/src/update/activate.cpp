#include "update/activate.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs.hpp"
#include "base/remove_tree.hpp"
#include "base/semver.hpp"
#include "base/text.hpp"
#include "update/health_check.hpp"
#include "update/receipt_rewrite.hpp"

namespace orvane::update {

namespace {

constexpr std::size_t kReadBufferSize = 1 << 20;

// The path with every link resolved, or nothing when that fails.
std::optional<std::filesystem::path> resolve_fully(const std::filesystem::path& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::filesystem::path result(resolved);
  ::free(resolved);
  return result;
}

bool exists_following_links(const std::filesystem::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0;
}

// Anything under that name, a link included (not followed).
bool entry_exists(const std::filesystem::path& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0;
}

// The zstd decoder between the download file and the tar reader.
class ZstdSource {
 public:
  ZstdSource()
      : stream_(ZSTD_createDStream()),
        input_buffer_(ZSTD_DStreamInSize()),
        output_buffers_{std::vector<char>(ZSTD_DStreamOutSize() * 4), std::vector<char>(ZSTD_DStreamOutSize() * 4)} {}
  ~ZstdSource() { ZSTD_freeDStream(stream_); }
  ZstdSource(const ZstdSource&) = delete;
  ZstdSource& operator=(const ZstdSource&) = delete;

  // Reads the archive on `fd` from its start, at offsets of its own.
  bool start(int fd) {
    fd_ = fd;
    if (fd_ < 0 || stream_ == nullptr) return false;
    ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
    return !ZSTD_isError(ZSTD_initDStream(stream_));
  }

  static la_ssize_t read(struct archive* archive, void* user, const void** block) {
    return static_cast<ZstdSource*>(user)->next(archive, block);
  }

  // The tar reader stops at the archive's end marker and need not ask for the rest of the stream:
  // the compressed stream must still end whole, or a cut-off file would pass. What follows the end
  // marker (block padding) is read and dropped.
  bool ends_whole(struct archive* archive) {
    const void* block = nullptr;
    while (true) {
      la_ssize_t got = next(archive, &block);
      if (got < 0) return false;
      if (got == 0) return true;
    }
  }

  // From now on the decoded bytes stay readable through `kept`, from the start of the block last
  // handed out (where the reader stands) on: the headers that the reader is about to take.
  void start_keeping() {
    keeping_ = true;
    kept_copied_ = false;
    kept_start_ = last_start_;
    kept_.clear();
  }
  void stop_keeping() {
    keeping_ = false;
    kept_.clear();
    if (kept_.capacity() > output_buffers_[0].size() * 4) kept_.shrink_to_fit();
  }
  // The decoded bytes from the stream offset `from` to what was decoded last; nothing when they
  // were not kept.
  std::optional<std::string_view> kept(la_int64_t from) const {
    std::string_view bytes = kept_copied_ ? std::string_view(kept_) : last_block();
    if (!keeping_ || from < kept_start_ || from - kept_start_ > static_cast<la_int64_t>(bytes.size())) {
      return std::nullopt;
    }
    return bytes.substr(static_cast<std::size_t>(from - kept_start_));
  }

 private:
  std::string_view last_block() const { return {output_buffers_[current_].data(), last_size_}; }
  la_ssize_t next(struct archive* archive, const void** block) {
    while (true) {
      if (input_.pos == input_.size && !end_of_file_) {
        ssize_t got;
        do {
          got = ::pread(fd_, input_buffer_.data(), input_buffer_.size(), offset_);
        } while (got < 0 && errno == EINTR);
        if (got < 0) {
          archive_set_error(archive, errno, "archive read failed");
          return -1;
        }
        if (got == 0) end_of_file_ = true;
        offset_ += got;
        input_ = {input_buffer_.data(), static_cast<std::size_t>(got), 0};
      }
      // The reader may still look at the block it had last, so the two buffers take turns; a block
      // that is kept is copied before its buffer is used again.
      if (keeping_ && !kept_copied_) {
        kept_.assign(last_block());
        kept_copied_ = true;
      }
      std::vector<char>& buffer = output_buffers_[current_ ^ 1];
      ZSTD_outBuffer output{buffer.data(), buffer.size(), 0};
      const std::size_t consumed_before = input_.pos;
      std::size_t hint = ZSTD_decompressStream(stream_, &output, &input_);
      if (ZSTD_isError(hint)) {
        archive_set_error(archive, EINVAL, "zstd: %s", ZSTD_getErrorName(hint));
        return -1;
      }
      // A call that neither took input nor gave output (asked again after the end) changes nothing.
      if (input_.pos != consumed_before || output.pos > 0) frame_complete_ = hint == 0;
      if (output.pos > 0) {
        current_ ^= 1;
        last_start_ += static_cast<la_int64_t>(last_size_);
        last_size_ = output.pos;
        if (keeping_) kept_.append(last_block());
        *block = buffer.data();
        return static_cast<la_ssize_t>(output.pos);
      }
      if (end_of_file_ && input_.pos == input_.size) {
        if (!frame_complete_) {
          archive_set_error(archive, EINVAL, "zstd: premature end of the compressed stream");
          return -1;
        }
        return 0;
      }
    }
  }

  ZSTD_DStream* stream_;
  int fd_ = -1;
  off_t offset_ = 0;
  std::vector<char> input_buffer_;
  std::vector<char> output_buffers_[2];
  int current_ = 0;            // the buffer of the block handed out last
  la_int64_t last_start_ = 0;  // that block's offset in the decoded stream
  std::size_t last_size_ = 0;  // and its size
  bool keeping_ = false;
  bool kept_copied_ = false;  // `kept_` holds the kept bytes (else they are all in the last block)
  la_int64_t kept_start_ = 0;
  std::string kept_;
  ZSTD_inBuffer input_{nullptr, 0, 0};
  bool end_of_file_ = false;
  bool frame_complete_ = false;
};

// Names in pax headers are UTF-8 text. The archive library converts them to the character set of
// the thread's locale and warns when it cannot, as in the C locale, so the reader runs under a UTF-8
// locale of this thread alone: such names then come through as UTF-8, while a name that the library
// has to drop or cannot read as UTF-8 still ends in a warning. The library also composes what it
// converts into one normal form, so every converted name is checked against the archive's own bytes.
class Utf8LocaleForThisThread {
 public:
  Utf8LocaleForThisThread() : utf8_(::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0))) {
    if (utf8_ != static_cast<locale_t>(0)) previous_ = ::uselocale(utf8_);
  }
  ~Utf8LocaleForThisThread() {
    if (utf8_ == static_cast<locale_t>(0)) return;
    ::uselocale(previous_);
    ::freelocale(utf8_);
  }
  Utf8LocaleForThisThread(const Utf8LocaleForThisThread&) = delete;
  Utf8LocaleForThisThread& operator=(const Utf8LocaleForThisThread&) = delete;

 private:
  locale_t utf8_;
  locale_t previous_ = static_cast<locale_t>(0);
};

// The name that the tar headers of one entry hold, as bytes, read from the headers themselves:
// converting pax names (UTF-8 text) to the locale's character set, the archive library composes them
// into one normal form, so that two spellings of a name in the archive could become one file.
constexpr std::size_t kTarBlock = 512;

// A numeric header field in octal; nothing for another form (base-256, say) or a broken field.
std::optional<std::uint64_t> tar_octal(std::string_view field) {
  std::size_t at = 0;
  while (at < field.size() && field[at] == ' ') ++at;
  std::uint64_t value = 0;
  std::size_t digits = 0;
  for (; at < field.size() && field[at] >= '0' && field[at] <= '7'; ++at, ++digits) {
    if (value > (std::uint64_t{1} << 60)) return std::nullopt;
    value = value * 8 + static_cast<std::uint64_t>(field[at] - '0');
  }
  for (; at < field.size(); ++at) {
    if (field[at] != ' ' && field[at] != '\0') return std::nullopt;
  }
  if (digits == 0) return std::nullopt;
  return value;
}

// A header field up to its first zero byte.
std::string_view tar_text(std::string_view field) { return field.substr(0, field.find('\0')); }

// The "path" value of pax records ("<length> <key>=<value>\n" each): the last one, or nothing at all
// (an empty optional inside) when none is there; no value when the records cannot be read.
std::optional<std::optional<std::string_view>> pax_path(std::string_view records) {
  std::optional<std::string_view> path;
  while (!records.empty()) {
    std::size_t space = records.find(' ');
    if (space == 0 || space == std::string_view::npos || space > 20) return std::nullopt;
    std::uint64_t length = 0;
    for (char digit : records.substr(0, space)) {
      if (digit < '0' || digit > '9') return std::nullopt;
      length = length * 10 + static_cast<std::uint64_t>(digit - '0');
    }
    if (length <= space + 1 || length > records.size() || records[length - 1] != '\n') return std::nullopt;
    std::string_view record = records.substr(space + 1, length - space - 2);
    std::size_t equals = record.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    if (record.substr(0, equals) == "path") path = record.substr(equals + 1);
    records.remove_prefix(length);
  }
  return path;
}

// The name that the headers starting at `headers` give their entry: a pax "path" record, else a gnu
// long name, else the name field (behind the prefix field of a ustar header). Nothing when the
// headers cannot be read or leave the name open (a global pax name, a pax and a gnu long name).
std::optional<std::string> raw_entry_name(std::string_view headers) {
  std::optional<std::string_view> pax_name;
  std::optional<std::string_view> long_name;
  while (true) {
    if (headers.size() < kTarBlock) return std::nullopt;
    std::string_view header = headers.substr(0, kTarBlock);
    const char type = header[156];
    if (type != 'x' && type != 'X' && type != 'g' && type != 'L' && type != 'K') break;
    auto size = tar_octal(header.substr(124, 12));
    if (!size || *size > headers.size() - kTarBlock) return std::nullopt;
    std::string_view data = headers.substr(kTarBlock, *size);
    if (type == 'x' || type == 'X' || type == 'g') {
      auto path = pax_path(data);
      if (!path || (type == 'g' && *path)) return std::nullopt;
      if (*path) pax_name = *path;
    } else if (type == 'L') {
      long_name = tar_text(data);
    }
    std::size_t blocks = (*size + kTarBlock - 1) / kTarBlock;
    if (blocks > (headers.size() - kTarBlock) / kTarBlock) return std::nullopt;
    headers.remove_prefix(kTarBlock * (1 + blocks));
  }
  if (pax_name && long_name) return std::nullopt;
  if (pax_name) return std::string(*pax_name);
  if (long_name) return std::string(*long_name);
  std::string_view header = headers.substr(0, kTarBlock);
  std::string name(tar_text(header.substr(0, 100)));
  std::string_view prefix = tar_text(header.substr(345, 155));
  if (header.substr(257, 6) == std::string_view("ustar\0", 6) && !prefix.empty()) {
    name = std::string(prefix) + "/" + name;
  }
  return name;
}

bool is_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

struct ArchiveReadDeleter {
  void operator()(struct archive* archive) const { archive_read_free(archive); }
};
struct ArchiveWriteDeleter {
  void operator()(struct archive* archive) const { archive_write_free(archive); }
};

Status unpack(int archive_fd, const std::filesystem::path& stage) {
  Utf8LocaleForThisThread utf8_names;
  ZstdSource source;
  if (!source.start(archive_fd)) return BootstrapError::new_(codes::update_extract_failed);
  std::unique_ptr<struct archive, ArchiveReadDeleter> reader(archive_read_new());
  std::unique_ptr<struct archive, ArchiveWriteDeleter> writer(archive_write_disk_new());
  if (!reader || !writer) return BootstrapError::new_(codes::update_extract_failed);
  // The tar format alone: no compression filter of the reader's own, no other format.
  if (archive_read_support_format_tar(reader.get()) != ARCHIVE_OK ||
      archive_read_open(reader.get(), &source, nullptr, &ZstdSource::read, nullptr) != ARCHIVE_OK) {
    return BootstrapError::new_(codes::update_extract_failed);
  }
  // Overwrite existing files, keep modification times, set the (nine-bit) mode exactly; no owner,
  // no extended attributes, ACLs or file flags.
  if (archive_write_disk_set_options(
          writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_NODOTDOT) != ARCHIVE_OK) {
    return BootstrapError::new_(codes::update_extract_failed);
  }
  // The library reports some failures, a failed write() among them, as a mere warning: only a clean
  // result counts as success, or a file could be left short or filled up with zeros.
  while (true) {
    struct archive_entry* entry = nullptr;
    source.start_keeping();
    int status = archive_read_next_header(reader.get(), &entry);
    std::optional<std::string> raw_name;
    if (status >= ARCHIVE_WARN) {
      if (auto headers = source.kept(archive_read_header_position(reader.get()))) raw_name = raw_entry_name(*headers);
    }
    source.stop_keeping();
    if (status == ARCHIVE_EOF) break;
    if (status < ARCHIVE_WARN) return BootstrapError::new_(codes::update_extract_failed);
    const char* path = archive_entry_pathname(entry);
    if (path == nullptr) return BootstrapError::new_(codes::update_extract_failed);
    auto relative = release_entry_path(path);
    if (!relative) return BootstrapError::new_(codes::update_archive_path_invalid);
    // A release holds directories and regular files only: no links, FIFOs, devices or sockets.
    mode_t type = archive_entry_filetype(entry);
    if (archive_entry_hardlink(entry) != nullptr || (type != AE_IFREG && type != AE_IFDIR)) {
      return BootstrapError::new_(codes::update_archive_path_invalid);
    }
    // A header read with a warning may carry a fallback name in place of the one it stands for.
    if (status != ARCHIVE_OK) return BootstrapError::new_(codes::update_extract_failed);
    // The entry goes where the bytes of its name in the archive say, or nowhere: a name that the
    // reader may have converted (a pax name, or any name with more than ASCII in it) must be, by the
    // path rules, the one that its headers hold.
    if ((!is_ascii(path) || (raw_name && *raw_name != path)) &&
        (!raw_name || release_entry_path(*raw_name) != relative)) {
      return BootstrapError::new_(codes::update_extract_failed);
    }
    std::string target = (stage / *relative).string();
    archive_entry_set_pathname(entry, target.c_str());
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
    if (archive_write_header(writer.get(), entry) != ARCHIVE_OK)
      return BootstrapError::new_(codes::update_extract_failed);
    if (archive_entry_size(entry) > 0) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      while ((status = archive_read_data_block(reader.get(), &block, &size, &offset)) == ARCHIVE_OK) {
        if (archive_write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK) {
          return BootstrapError::new_(codes::update_extract_failed);
        }
      }
      if (status != ARCHIVE_EOF) return BootstrapError::new_(codes::update_extract_failed);
    }
    if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK)
      return BootstrapError::new_(codes::update_extract_failed);
  }
  if (!source.ends_whole(reader.get())) return BootstrapError::new_(codes::update_extract_failed);
  // Directory modes and times are applied when the writer closes.
  if (archive_write_close(writer.get()) != ARCHIVE_OK) return BootstrapError::new_(codes::update_extract_failed);
  // The unpacked release reaches the disk before anything can make it live.
  if (fs::sync_file_system(stage)) return BootstrapError::new_(codes::update_extract_failed);
  return Status::success();
}

// A file-system object as the kernel knows it, links followed.
struct Identity {
  dev_t device;
  ino_t inode;
  bool operator==(const Identity&) const = default;
};

// What `name` names below the directory open on `dir_fd` (AT_FDCWD: `name` as a path), links
// followed: its identity, nothing when nothing is there, or the error that hides it.
fs::IoResult<std::optional<Identity>> identity_at(int dir_fd, const char* name) {
  struct stat status {};
  if (::fstatat(dir_fd, name, &status, 0) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<Identity>();
    return fs::last_error();
  }
  return std::optional<Identity>(Identity{status.st_dev, status.st_ino});
}

fs::IoResult<std::optional<Identity>> identity_of(const std::filesystem::path& path) {
  return identity_at(AT_FDCWD, path.c_str());
}

// A path that no comparison by components can place for certain: a ".." piece means something else
// once a link is on the way, and through a missing directory it cannot be looked up either.
bool has_dot_piece(std::string_view path) {
  for (std::string_view piece : fs::split_path(path)) {
    if (piece == "." || piece == "..") return true;
  }
  return false;
}

// What no run may remove: the releases the receipt retains and those that `current` and
// `current.previous` name, known by their path components and by their identity, so that one
// release written twice in different forms ("a/b", "a/b/", "a//b") is never taken for two.
class KeptReleases {
 public:
  // Nothing when one of them cannot be told apart for certain: then nothing is removed. A relative
  // retained path names nothing this run can tell (it depends on where the run was started), one with
  // a "." or ".." piece nothing its components can be compared by, and one whose identity cannot be
  // read nothing its identity can be compared by. The links are read in the install root open on
  // `root_fd`.
  static std::optional<KeptReleases> of(const std::vector<contracts::NativeRetainedVersionV1>& retained, int root_fd) {
    KeptReleases kept;
    for (const auto& version : retained) {
      if (!std::filesystem::path(version.path).is_absolute() || has_dot_piece(version.path)) return std::nullopt;
      kept.paths_.push_back(version.path);
      auto identity = identity_of(version.path);
      if (!identity) return std::nullopt;
      if (identity.value()) kept.identities_.push_back(*identity.value());
    }
    for (const char* link : {"current", "current.previous"}) {
      auto identity = identity_at(root_fd, link);
      if (!identity) return std::nullopt;
      if (identity.value()) kept.identities_.push_back(*identity.value());
    }
    return kept;
  }

  // `path` as the receipt would write it; `identity` what is there, when known.
  bool holds(const std::filesystem::path& path, const std::optional<Identity>& identity) const {
    for (const auto& kept : paths_) {
      if (fs::paths_equal(kept, path.native())) return true;
    }
    if (!identity) return false;
    for (const auto& kept : identities_) {
      if (kept == *identity) return true;
    }
    return false;
  }

  bool holds(const std::filesystem::path& path) const {
    auto identity = identity_of(path);
    if (!identity) return true;
    return holds(path, identity.value());
  }

 private:
  std::vector<std::string> paths_;
  std::vector<Identity> identities_;
};

// The name this program gives a release directory: a semantic version, "-" and 12 hexadecimal digits.
bool is_release_name(std::string_view name) {
  constexpr std::size_t digest_length = 12;
  if (name.size() < digest_length + 2 || name[name.size() - digest_length - 1] != '-') return false;
  return text::is_hex_of_length(name.substr(name.size() - digest_length), digest_length) &&
         semver::is_valid(name.substr(0, name.size() - digest_length - 1));
}

// The name this program gives a stage directory: a dot, a semantic version (which carries the digest)
// and ".stage".
bool is_stage_name(std::string_view name) {
  constexpr std::string_view suffix = ".stage";
  return name.size() > 1 + suffix.size() && name.front() == '.' && name.ends_with(suffix) &&
         semver::is_valid(name.substr(1, name.size() - 1 - suffix.size()));
}

// The directory open on `fd` as a path that goes through the descriptor, whatever its name names now.
std::filesystem::path through(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// A directory of the install root open on `root_fd`, opened without following a link: a `staging` or
// `releases` that is a link (to a larger disk, say) is never swept.
fs::UniqueFd open_root_directory(int root_fd, const char* name) {
  return fs::UniqueFd(::openat(root_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The names in the directory open on `fd`; none when it cannot be listed.
std::vector<std::string> entry_names(int fd) {
  std::vector<std::string> names;
  (void)fs::list_names(fd, names);
  return names;
}

// A directory entry of `releases` as it is (not followed), when it is a directory on the same mount.
std::optional<Identity> directory_in(int releases_fd, const std::string& name) {
  struct stat status {};
  if (::fstatat(releases_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(status.st_mode))
    return std::nullopt;
  auto mounted = fs::is_mount_point_at(releases_fd, name);
  if (!mounted || mounted.value()) return std::nullopt;
  return Identity{status.st_dev, status.st_ino};
}

// Download files and stage directories exist only while the run that made them holds the lock: any
// found by the lock's holder were left by a run that was killed, and go.
void remove_stale_downloads_and_stages(int root_fd) {
  if (fs::UniqueFd staging = open_root_directory(root_fd, "staging")) {
    for (const auto& name : entry_names(staging.get())) {
      if (name.ends_with(".download")) (void)fs::remove_if_present(through(staging.get()) / name);
    }
  }
  if (fs::UniqueFd releases = open_root_directory(root_fd, "releases")) {
    for (const auto& name : entry_names(releases.get())) {
      // A link or file under a stage's name is left alone (the removal refuses a link in any case).
      if (is_stage_name(name) && directory_in(releases.get(), name))
        (void)fs::remove_tree(through(releases.get()) / name);
    }
  }
}

// Removes every release directory in `releases` of the install root open on `root_fd` that is not
// kept; `install_root` is the root as the receipt names it, to compare with the retained paths.
void remove_unkept_releases(int root_fd, const std::filesystem::path& install_root, const KeptReleases& kept) {
  fs::UniqueFd releases = open_root_directory(root_fd, "releases");
  if (!releases) return;
  for (const auto& name : entry_names(releases.get())) {
    if (!is_release_name(name)) continue;  // only what this program makes: a user's own directory stays
    auto identity = directory_in(releases.get(), name);
    if (!identity || kept.holds(install_root / "releases" / name, identity)) continue;
    (void)fs::remove_tree(through(releases.get()) / name);
  }
}

// The locked directory as a path that goes through the lock's descriptor, whatever its name names now.
// The install root still names the directory this run locked. A root replaced by a copy meanwhile
// (a restored backup, a reinstall) belongs to the run that locks the copy.
bool root_still_locked(const std::filesystem::path& install_root, int root_lock) {
  if (root_lock < 0) return true;
  auto still_named = fs::names_file(install_root, root_lock);
  return still_named && still_named.value();
}

// The install root that this run changes: the locked directory, or, without a lock, the directory the
// root names now, opened once.
class RootDirectory {
 public:
  RootDirectory(const std::filesystem::path& install_root, int root_lock) : fd_(root_lock) {
    if (root_lock >= 0) return;
    owned_ = fs::UniqueFd(::open(install_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    fd_ = owned_.get();
  }
  int fd() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  fs::UniqueFd owned_;
  int fd_;
};

// Digests compare as hexadecimal digits, in either case.
bool same_digest(std::string_view a, std::string_view b) { return text::equals_ignoring_ascii_case(a, b); }

// A dropped retained path is pruned only when it lies strictly inside `releases`.
bool is_prunable(std::string_view path, const std::filesystem::path& releases,
                 const std::filesystem::path& release_directory) {
  auto components = fs::path_components(path);
  for (const auto& component : components) {
    if (component == "..") return false;
  }
  return fs::path_starts_with(path, releases.native()) &&
         components.size() > fs::path_components(releases.native()).size() &&
         !fs::paths_equal(path, release_directory.native());
}

}  // namespace

std::optional<std::string> release_entry_path(std::string_view entry_path) {
  if (!entry_path.empty() && entry_path.front() == '/') return std::nullopt;
  std::string normalized;
  bool first = true;
  for (std::string_view piece : fs::split_path(entry_path)) {
    if (piece.empty()) continue;
    // A leading "." (as in "./name") refuses the entry; an inner one is ignored.
    if (piece == ".") {
      if (first) return std::nullopt;
    } else if (piece == "..") {
      return std::nullopt;
    } else {
      if (!normalized.empty()) normalized.push_back('/');
      normalized.append(piece);
    }
    first = false;
  }
  if (normalized.empty()) return std::nullopt;
  return normalized;
}

std::filesystem::path stage_directory_path(const std::filesystem::path& releases, std::string_view desktop_version,
                                           std::string_view sha256) {
  return releases / ("." + std::string(desktop_version) + "-" + std::string(sha256) + ".stage");
}

Status extract_tar_zst(int archive_fd, const std::filesystem::path& stage) {
  Status unpacked = unpack(archive_fd, stage);
  if (!unpacked) (void)fs::remove_tree(stage);
  return unpacked;
}

Status restore_linux_link(const std::filesystem::path& current, const std::filesystem::path& rollback,
                          std::string_view old_target) {
  if (fs::make_symlink(old_target, rollback)) return BootstrapError::new_(codes::update_rollback_failed);
  if (fs::rename_over(rollback, current)) return BootstrapError::new_(codes::update_rollback_failed);
  (void)fs::fsync_directory(current.parent_path());
  return Status::success();
}

Status recover_installation(const contracts::NativeInstallReceiptV1& receipt, int root_lock) {
  const std::filesystem::path install_root(receipt.install_root);
  // The receipt was read from the locked directory: a root that names another directory now is
  // another installation, with a receipt of its own. Nothing of it is touched.
  if (!root_still_locked(install_root, root_lock)) return BootstrapError::new_(codes::receipt_read_failed);
  RootDirectory root(install_root, root_lock);
  if (!root || receipt.retained_versions.empty()) return Status::success();
  // The receipt's active release is its last retained entry only when that entry is the release the
  // receipt says is installed; a receipt that lists its releases otherwise is not a record to bring
  // the installation back to.
  const auto& last = receipt.retained_versions.back();
  if (last.version != receipt.desktop_version || !same_digest(last.sha256, receipt.artifact_sha256))
    return Status::success();
  remove_stale_downloads_and_stages(root.fd());
  const std::string& active = last.path;
  if (!std::filesystem::path(active).is_absolute()) return Status::success();
  auto active_resolved = resolve_fully(active);
  if (!active_resolved || !std::filesystem::is_directory(*active_resolved) ||
      !fs::path_starts_with(active_resolved->native(), (install_root / "releases").native())) {
    return Status::success();
  }
  // `current` is a link that names another release: a run ended between its switch and its receipt
  // rewrite (killed, or with a failed rollback). The receipt is the record: the switch is undone, in
  // the locked directory.
  const std::filesystem::path locked = through(root.fd());
  const std::filesystem::path current = locked / "current";
  if (!fs::read_link_text(current)) return Status::success();  // no link at all: activation refuses it
  auto current_resolved = resolve_fully(current);
  if (!current_resolved || *current_resolved != *active_resolved) {
    const std::filesystem::path rollback = locked / "current.rollback";
    if (fs::remove_if_present(rollback) || !restore_linux_link(current, rollback, active)) return Status::success();
  }
  auto kept = KeptReleases::of(receipt.retained_versions, root.fd());
  // The retained paths were looked up through the root's path: it must still name the locked directory.
  if (kept && root_still_locked(install_root, root_lock)) remove_unkept_releases(root.fd(), install_root, *kept);
  return Status::success();
}

Status activate(const contracts::NativeInstallReceiptV1& receipt, const contracts::DesktopChannelManifestV1& manifest,
                int archive_fd, std::string_view sha256, int root_lock) {
  std::filesystem::path install_root(receipt.install_root);
  std::filesystem::path releases = install_root / "releases";
  // The release name takes the digest's first 12 bytes, which must end on a character boundary.
  if (sha256.size() < 12 || (sha256.size() > 12 && (static_cast<unsigned char>(sha256[12]) & 0xC0) == 0x80)) {
    return BootstrapError::new_(codes::artifact_invalid);
  }
  std::filesystem::path release_directory =
      releases / (manifest.desktop_version + "-" + std::string(sha256.substr(0, 12)));
  if (exists_following_links(release_directory)) return BootstrapError::new_(codes::update_version_exists);

  std::filesystem::path stage = stage_directory_path(releases, manifest.desktop_version, sha256);
  // A stage left by an interrupted run may hold another archive's files: start from an empty one, or
  // not at all.
  if (entry_exists(stage)) {
    if (auto error = fs::remove_tree(stage); error && error != std::errc::no_such_file_or_directory) {
      return BootstrapError::new_(codes::update_stage_failed);
    }
  }
  std::error_code error;
  std::filesystem::create_directories(stage, error);
  if (error) return BootstrapError::new_(codes::update_extract_failed);
  ORVANE_TRY(extract_tar_zst(archive_fd, stage));

  if (auto healthy = health_check_at(stage); !healthy) {
    (void)fs::remove_tree(stage);
    return BootstrapError::with_source(healthy.error().id(),
                                       Message{"staging health check: " + healthy.error().to_string()});
  }
  // Whatever this run made in a root that was replaced meanwhile is removed through the locked
  // directory, never through the path, which names another installation now.
  const std::filesystem::path locked = through(root_lock);
  auto remove_made_in_locked_root = [&] {
    (void)fs::remove_tree(locked / "releases" / stage.filename());
    (void)fs::remove_if_present(locked / "staging" / (std::string(sha256) + ".download"));
  };
  if (!root_still_locked(install_root, root_lock)) {
    remove_made_in_locked_root();
    return BootstrapError::new_(codes::receipt_read_failed);
  }
  if (fs::rename_over(stage, release_directory) || fs::fsync_directory(releases)) {
    (void)fs::remove_tree(stage);
    (void)fs::remove_tree(release_directory);
    return BootstrapError::new_(codes::update_activate_failed);
  }

  std::filesystem::path current = install_root / "current";
  std::filesystem::path next = install_root / "current.next";
  std::filesystem::path previous = install_root / "current.previous";
  std::filesystem::path rollback = install_root / "current.rollback";
  auto abandon = [&](BootstrapError failure) -> Status {
    (void)fs::remove_tree(release_directory);
    return failure;
  };

  auto old_target = fs::read_link_text(current);
  if (!old_target) return abandon(BootstrapError::new_(codes::update_current_link_invalid));
  auto resolved = resolve_fully(current);
  if (!resolved || !fs::path_starts_with(resolved->native(), releases.native())) {
    return abandon(BootstrapError::new_(codes::update_current_link_invalid));
  }
  for (const auto& side : {previous, next, rollback}) {
    if (fs::remove_if_present(side)) return abandon(BootstrapError::new_(codes::update_activate_failed));
  }
  if (fs::make_symlink(*old_target, previous)) return abandon(BootstrapError::new_(codes::update_activate_failed));
  if (fs::make_symlink(release_directory.native(), next))
    return abandon(BootstrapError::new_(codes::update_activate_failed));
  if (auto moved = fs::rename_over(next, current))
    return abandon(BootstrapError::with_source(codes::update_activate_failed, moved));

  // From here on `current` names the new release: every failure points it back first.
  auto roll_back = [&](BootstrapError failure) -> Status {
    ORVANE_TRY(restore_linux_link(current, rollback, *old_target));
    (void)fs::remove_tree(release_directory);
    return failure;
  };
  if (auto synced = fs::fsync_directory(install_root)) {
    return roll_back(BootstrapError::with_source(codes::update_activate_failed, synced));
  }
  Status healthy = health_check_at(current);
  if (healthy) healthy = current_health_check(receipt);
  if (!healthy) {
    return roll_back(BootstrapError::with_source(healthy.error().id(),
                                                 Message{"activated health check: " + healthy.error().to_string()}));
  }

  if (!root_still_locked(install_root, root_lock)) {
    ORVANE_TRY(restore_linux_link(locked / "current", locked / "current.rollback", *old_target));
    (void)fs::remove_tree(locked / "releases" / release_directory.filename());
    remove_made_in_locked_root();
    return BootstrapError::new_(codes::receipt_read_failed);
  }

  DerivedReceipt derived = derive_receipt(receipt, manifest, release_directory, sha256);
  std::filesystem::path receipt_path = install_root / "install-receipt.json";
  bool replaced = false;
  if (auto written = write_receipt(receipt_path, derived.receipt, &replaced); !written) {
    // The new receipt may already be in place when only the directory sync failed: put the old one back.
    if (replaced) (void)write_receipt(receipt_path, receipt);
    return roll_back(std::move(written).error());
  }

  // A dropped path is pruned only when the new receipt does not retain it under another spelling and
  // no link names it; then whatever else the receipt does not keep goes, leftovers of killed runs too.
  RootDirectory root(install_root, root_lock);
  if (!root) return Status::success();
  if (auto kept = KeptReleases::of(derived.receipt.retained_versions, root.fd())) {
    for (const auto& dropped : derived.dropped_paths) {
      if (is_prunable(dropped, releases, release_directory) && !kept->holds(dropped)) (void)fs::remove_tree(dropped);
    }
    remove_unkept_releases(root.fd(), install_root, *kept);
  }
  return Status::success();
}

}  // namespace orvane::update
