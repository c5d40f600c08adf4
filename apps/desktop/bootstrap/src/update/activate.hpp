#pragma once
// Release activation: the install root's layout, unpacking a verified "linux-tar-zst-v1" archive into a
// stage, the switch of `current` with rollback, the receipt rewrite and the pruning of dropped releases.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "contracts/records.hpp"

namespace orvane::update {

// `archive_fd` is the verified download, open for reading; it is read from its start. `root_lock` is
// the descriptor of the locked install root (-1: not checked). Before the new release is made and
// before the receipt is written, the install root must still name that directory; otherwise what
// this run made in it is removed through the descriptor: "receipt-read-failed".
Status activate(const contracts::NativeInstallReceiptV1& receipt, const contracts::DesktopChannelManifestV1& manifest,
                int archive_fd, std::string_view sha256, int root_lock = -1);

// Run under the lock before anything is decided: brings the installation back to what the receipt
// records. `root_lock` is the descriptor of the locked install root (-1: not checked; the root is
// then opened by its path). When the install root no longer names the locked directory nothing is
// changed: "receipt-read-failed". Otherwise every change goes through the locked directory, and only
// when the receipt's last retained entry is the release it records as installed (same version, same
// digest): a `current` that names another release (a run ended between its switch and its receipt
// rewrite) is pointed back at it; download files and stage directories left by killed runs are
// removed, and so is every release directory (named by version and digest) that the receipt does not
// retain and neither `current` nor `current.previous` names. A `staging` or `releases` that is a link
// is not swept, and neither is anything while one retained path cannot be told apart for certain.
Status recover_installation(const contracts::NativeInstallReceiptV1& receipt, int root_lock = -1);

// The stage directory in `releases` of the archive with this digest: unique to the artifact, so that
// two archives of one version never share one.
std::filesystem::path stage_directory_path(const std::filesystem::path& releases, std::string_view desktop_version,
                                           std::string_view sha256);

// Unpacks the zstd-compressed tar archive open on `archive_fd` (read from its start, whatever the
// descriptor's offset; the descriptor stays the caller's) into `stage` after checking every entry's
// path and kind; on failure the stage is removed.
Status extract_tar_zst(int archive_fd, const std::filesystem::path& stage);

// The entry path inside the release directory with empty and inner "." components dropped, or nothing
// when the path is absolute, starts with a "." component, holds a ".." component or names nothing.
std::optional<std::string> release_entry_path(std::string_view entry_path);

// Points `current` back at `old_target` through the rollback link.
Status restore_linux_link(const std::filesystem::path& current, const std::filesystem::path& rollback,
                          std::string_view old_target);

}  // namespace orvane::update
