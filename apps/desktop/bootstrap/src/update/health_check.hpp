#pragma once
// Release and installation health checks.

#include <filesystem>
#include <system_error>

#include "base/error.hpp"
#include "base/process.hpp"
#include "contracts/records.hpp"

namespace orvane::update {

// The result of running a child to its end: its status, or the error that kept it from running.
struct ChildRunResult {
  std::error_code error;
  process::ExitStatus status;
};

// Runs `program --version` with the bootstrapper's streams, environment and working directory.
ChildRunResult run_version_check(const std::filesystem::path& program);

Status verify_health_check_status(const ChildRunResult& result, const char* code,
                                  std::source_location location = std::source_location::current());

// The release health check of a stage directory, or of `current` through the link.
Status health_check_at(const std::filesystem::path& directory);

// The installation health check: the receipt's cliPath, then its bootstrapperPath.
Status current_health_check(const contracts::NativeInstallReceiptV1& receipt);

}  // namespace orvane::update
