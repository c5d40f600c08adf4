#pragma once
// Release and installation health checks.

#include <chrono>
#include <filesystem>
#include <system_error>

#include "base/error.hpp"
#include "base/process.hpp"
#include "contracts/records.hpp"

namespace orvane::update {

// How long a health-check child may run before its process group is killed and the check fails.
inline constexpr std::chrono::milliseconds kHealthCheckTimeLimit = std::chrono::seconds(60);

// The result of running a child to its end: its status, or the error that kept it from running;
// `timed_out` when it was killed for running past its limit.
struct ChildRunResult {
  std::error_code error;
  process::ExitStatus status;
  bool timed_out = false;
};

// Runs `program --version` with the bootstrapper's streams, environment and working directory, in a
// process group of its own that is killed once `limit` has passed.
ChildRunResult run_version_check(const std::filesystem::path& program,
                                 std::chrono::milliseconds limit = kHealthCheckTimeLimit);

Status verify_health_check_status(const ChildRunResult& result, ErrorCode code,
                                  std::source_location location = std::source_location::current());

// The release health check of a stage directory, or of `current` through the link.
Status health_check_at(const std::filesystem::path& directory, std::chrono::milliseconds limit = kHealthCheckTimeLimit);

// The installation health check: the receipt's cliPath, then its bootstrapperPath.
Status current_health_check(const contracts::NativeInstallReceiptV1& receipt,
                            std::chrono::milliseconds limit = kHealthCheckTimeLimit);

}  // namespace orvane::update
