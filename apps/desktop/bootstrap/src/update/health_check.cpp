/*
 * Decides whether a release directory or an installation is usable by checking that its files
 * exist and running its command-line tool with "--version". run_version_check turns the child's
 * end, a failed start or an overrun into one ChildRunResult, and verify_health_check_status turns
 * that into a Status with the caller's error code. The two health checks differ in which paths
 * they look at and which codes they report.
 */
#include "update/health_check.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <thread>

#include "reporting/diagnostic.hpp"

namespace orvane::update {

namespace {

// stat follows links, so a link to a regular file passes, while a dangling link or a directory
// does not.
bool is_regular_file_following_links(const std::filesystem::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

}  // namespace

ChildRunResult run_version_check(const std::filesystem::path& program, std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  process::SpawnOptions options;
  options.program = program.string();
  options.arguments = {"--version"};
  // A group of its own, so that whatever the tool started ends with it when it overruns.
  options.new_process_group = true;
  ChildRunResult result;
  process::Child child;
  if ((result.error = process::Child::spawn(options, child))) return result;
  const Clock::time_point deadline = Clock::now() + limit;
  // The pause doubles from 1 ms through 32 ms and then stays at 50 ms, so a quick tool is noticed
  // soon and a slow one costs few wake-ups. It is also cut to the time left before the deadline.
  std::chrono::milliseconds pause(1);
  while (true) {
    auto status = child.poll();
    if (!status) {
      result.error = status.error();
      return result;  // the child is killed and reaped on return
    }
    if (*status) {
      result.status = **status;
      return result;
    }
    const Clock::time_point now = Clock::now();
    // Tested after the poll, so a child that ended during the last pause still counts as finished.
    if (now >= deadline) break;
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  // The wait must follow the kill: it reaps the child and returns once it has ended.
  child.kill();
  result.timed_out = true;
  if (auto ended = child.wait()) {
    result.status = *ended;
  } else {
    result.error = ended.error();
  }
  return result;
}

Status verify_health_check_status(const ChildRunResult& result, ErrorCode code, std::source_location location) {
  // Comes first because an overrun also carries the status of the killed child, which would hide
  // the real cause.
  if (result.timed_out) {
    return BootstrapError::with_diagnostic(
        code, "time limit exceeded", reporting::capture_failure_diagnostic(reporting::kClassChildExitStatus, location));
  }
  if (result.error) return BootstrapError::with_source(code, result.error, location);
  if (result.status.success()) return Status::success();
  return BootstrapError::with_diagnostic(
      code, result.status.to_string(),
      reporting::capture_failure_diagnostic(reporting::kClassChildExitStatus, location));
}

Status health_check_at(const std::filesystem::path& directory, std::chrono::milliseconds limit) {
  if (!is_regular_file_following_links(directory / "orvane-desktop"))
    return BootstrapError::new_(codes::health_check_failed);
  std::filesystem::path cli = directory / "orvane-cli";
  // A CLI binary, when present, must run successfully. Only without one is the runtime installer
  // script enough, and then nothing is executed.
  if (is_regular_file_following_links(cli)) {
    return verify_health_check_status(run_version_check(cli, limit), codes::health_check_failed);
  }
  if (!is_regular_file_following_links(directory / "install-cli-runtime.mjs"))
    return BootstrapError::new_(codes::health_check_failed);
  return Status::success();
}

Status current_health_check(const contracts::NativeInstallReceiptV1& receipt, std::chrono::milliseconds limit) {
  if (auto status =
          verify_health_check_status(run_version_check(receipt.cli_path, limit), codes::cli_health_check_failed);
      !status) {
    return status;
  }
  std::error_code error;
  // An error while looking makes exists return false, so an unreadable path fails like a missing
  // one.
  if (!std::filesystem::exists(receipt.bootstrapper_path, error)) {
    return BootstrapError::new_(codes::bootstrapper_health_check_failed);
  }
  return Status::success();
}

}  // namespace orvane::update
