#pragma once
// The last step of apply-update: the downgrade rule, the one HTTPS download into the install root's
// staging directory, verification of the bytes on disk, and the hand-over to activation.

#include <chrono>
#include <filesystem>
#include <string_view>

#include "base/error.hpp"
#include "base/semver.hpp"
#include "contracts/records.hpp"

namespace orvane::update {

// How long the answer, and then each read of the body, may take.
inline constexpr std::chrono::seconds kDownloadTimeout{120};

// `root_lock`: the descriptor of the locked install root, checked before the switch and the receipt
// write (-1: not checked).
Status apply_update(const contracts::NativeInstallReceiptV1& receipt,
                    const contracts::DesktopChannelManifestV1& manifest, const contracts::DesktopArtifactV1& artifact,
                    int root_lock = -1);

// Leaves a complete, synced file of exactly `byteLength` bytes at `download_path`, or removes it and fails.
Status download(const contracts::DesktopArtifactV1& artifact, const std::filesystem::path& download_path,
                std::chrono::seconds timeout = kDownloadTimeout);

// `staging/<sha256>.download` in the install root.
std::filesystem::path download_file_path(const std::filesystem::path& install_root, std::string_view sha256);

// Semantic-version order with build metadata as the last tie-breaker: negative, zero or positive.
int compare_release_versions(const semver::Version& a, const semver::Version& b);

}  // namespace orvane::update
