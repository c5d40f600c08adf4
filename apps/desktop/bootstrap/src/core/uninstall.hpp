#pragma once
// Removal of an installation exactly as its install receipt records it.

#include <filesystem>

#include "base/error.hpp"
#include "contracts/records.hpp"

namespace orvane::uninstall {

// Removes the receipt's installed entries in receipt order, then the receipt at `receipt_path`.
// Every entry is first checked against the allow-list (inside the install root, or one of the
// three fixed home paths of its kind) and the run is refused before anything is touched if one is
// not allowed, or if the install root itself is unfit for a recursive removal (not an absolute
// path, a path with "..", the file-system root, the home directory or a directory above it).
// Files and links that changed since installation stop the run ("uninstall-target-drifted"); so does
// a link on the way from the install root to an entry inside it. When the install root is listed and
// holds the receipt, its tree is emptied but for the receipt, and the root itself goes after the
// receipt: a run that fails earlier leaves the receipt for the next run.
Status uninstall(const contracts::NativeInstallReceiptV1& receipt, const std::filesystem::path& receipt_path);

}  // namespace orvane::uninstall
