#pragma once
// The exclusive lock that every run changing an installation (apply-update, uninstall) holds for its
// whole run, so that one run at a time decides from the receipt and changes the install root.

#include <filesystem>

#include "base/error.hpp"
#include "base/fs.hpp"

namespace orvane {

// An advisory lock (flock) on the directory that holds the receipt, released when the process ends
// however it ends. A second run waits for it; once it has it, it checks that the path still names
// the directory it locked, so that a run that waited for an uninstall never acts inside a removed
// tree. When the directory does not exist there is nothing to lock and the descriptor is empty: the
// receipt read that follows fails. Failure: "receipt-read-failed".
Result<fs::UniqueFd> lock_installation(const std::filesystem::path& receipt_path);

}  // namespace orvane
