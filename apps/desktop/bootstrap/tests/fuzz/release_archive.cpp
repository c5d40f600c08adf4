// The release archive rules: no crash; an entry path that is accepted is relative, plain and stable;
// unpacking fuzzed archive bytes writes nothing outside the stage, refused archives leave nothing,
// and an accepted stage holds only directories and regular files at accepted paths.
#include <fcntl.h>
#include <unistd.h>
#include <zstd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/fs.hpp"
#include "update/activate.hpp"

using namespace orvane;
namespace stdfs = std::filesystem;

namespace {

void check_entry_path(std::string_view path) {
  auto relative = update::release_entry_path(path);
  if (!relative) return;
  if (relative->empty() || relative->front() == '/' || relative->back() == '/') std::abort();
  std::size_t at = 0;
  while (true) {
    std::size_t slash = relative->find('/', at);
    std::string_view piece =
        std::string_view(*relative).substr(at, slash == std::string::npos ? std::string::npos : slash - at);
    if (piece.empty() || piece == "." || piece == "..") std::abort();
    if (slash == std::string::npos) break;
    at = slash + 1;
  }
  if (update::release_entry_path(*relative) != relative) std::abort();
}

// A fresh directory per run under the fuzzer's own temporary directory.
stdfs::path fresh_sandbox() {
  static const stdfs::path base = [] {
    const char* tmp = std::getenv("TMPDIR");
    stdfs::path root =
        stdfs::path(tmp != nullptr ? tmp : "/tmp") / ("orvane-fuzz-archive." + std::to_string(::getpid()));
    stdfs::remove_all(root);
    stdfs::create_directories(root);
    return root;
  }();
  static std::uint64_t run = 0;
  stdfs::path sandbox = base / std::to_string(run++);
  stdfs::create_directories(sandbox / "outside");
  return sandbox;
}

void check_extraction(std::string_view archive_bytes) {
  stdfs::path sandbox = fresh_sandbox();
  stdfs::path archive = sandbox / "release.tar.zst";
  stdfs::path stage = sandbox / "outside" / "stage";
  {
    std::string file(archive_bytes);
    FILE* out = std::fopen(archive.c_str(), "wb");
    if (out == nullptr) std::abort();
    std::fwrite(file.data(), 1, file.size(), out);
    std::fclose(out);
  }
  // Relative paths a bad archive might reach for resolve inside the sandbox.
  stdfs::path cwd = stdfs::current_path();
  stdfs::current_path(sandbox / "outside");
  fs::UniqueFd archive_fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
  if (!archive_fd) std::abort();
  Status unpacked = update::extract_tar_zst(archive_fd.get(), stage);
  stdfs::current_path(cwd);

  // Nothing beside the stage, in the sandbox or in the stage's parent.
  for (const auto& entry : stdfs::directory_iterator(sandbox)) {
    if (entry.path() != archive && entry.path() != sandbox / "outside") std::abort();
  }
  for (const auto& entry : stdfs::directory_iterator(sandbox / "outside")) {
    if (entry.path() != stage) std::abort();
  }
  if (!unpacked) {
    if (stdfs::symlink_status(stage).type() != stdfs::file_type::not_found) std::abort();
  } else {
    auto status = stdfs::symlink_status(stage);
    if (status.type() != stdfs::file_type::not_found) {
      if (status.type() != stdfs::file_type::directory) std::abort();
      for (const auto& entry : stdfs::recursive_directory_iterator(stage)) {
        auto type = entry.symlink_status().type();
        if (type != stdfs::file_type::directory && type != stdfs::file_type::regular) std::abort();
        std::string relative = entry.path().lexically_relative(stage).string();
        if (update::release_entry_path(relative) != relative) std::abort();
      }
    }
  }
  stdfs::remove_all(sandbox);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: check_entry_path(body); break;
    case 1: {  // tar bytes, compressed here so that the tar reader sees them
      std::string compressed(ZSTD_compressBound(body.size()), '\0');
      std::size_t length = ZSTD_compress(compressed.data(), compressed.size(), body.data(), body.size(), 1);
      if (ZSTD_isError(length)) std::abort();
      compressed.resize(length);
      check_extraction(compressed);
      break;
    }
    case 2: check_extraction(body); break;  // the compressed file itself
  }
  return 0;
}
