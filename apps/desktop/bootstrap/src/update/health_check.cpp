#include "update/health_check.hpp"

#include <sys/stat.h>

#include "reporting/diagnostic.hpp"

namespace orvane::update {

namespace {

bool is_regular_file_following_links(const std::filesystem::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

}  // namespace

ChildRunResult run_version_check(const std::filesystem::path& program) {
  process::SpawnOptions options;
  options.program = program.string();
  options.arguments = {"--version"};
  ChildRunResult result;
  result.error = process::run_to_end(options, result.status);
  return result;
}

Status verify_health_check_status(const ChildRunResult& result, const char* code, std::source_location location) {
  if (result.error) return BootstrapError::with_source(code, result.error, location);
  if (result.status.success()) return Status::success();
  return BootstrapError::with_diagnostic(
      code, result.status.to_string(),
      reporting::capture_failure_diagnostic(reporting::kClassChildExitStatus, location));
}

Status health_check_at(const std::filesystem::path& directory) {
  if (!is_regular_file_following_links(directory / "orvane-desktop")) return BootstrapError::new_("health-check-failed");
  std::filesystem::path cli = directory / "orvane-cli";
  if (is_regular_file_following_links(cli)) {
    return verify_health_check_status(run_version_check(cli), "health-check-failed");
  }
  if (!is_regular_file_following_links(directory / "install-cli-runtime.mjs"))
    return BootstrapError::new_("health-check-failed");
  return Status::success();
}

Status current_health_check(const contracts::NativeInstallReceiptV1& receipt) {
  if (auto status = verify_health_check_status(run_version_check(receipt.cli_path), "cli-health-check-failed");
      !status) {
    return status;
  }
  std::error_code error;
  if (!std::filesystem::exists(receipt.bootstrapper_path, error)) {
    return BootstrapError::new_("bootstrapper-health-check-failed");
  }
  return Status::success();
}

}  // namespace orvane::update
