/*
 * Runs the companion tool's update check as a child process, turns its JSON report into an
 * optional version and tells the user through the shell interface. The path is check, which spawns
 * and bounds the child, then parse_update, which judges the bytes, then check_desktop_update,
 * which picks the dialog or the failure report. Failures on the way share one error code, so an
 * interactive user sees one message for them. The running flag and the last announced version
 * belong to the shell, so they outlive a single check.
 */
#include <chrono>
#include <thread>

#include "base/capped_reader.hpp"
#include "base/process.hpp"
#include "base/semver.hpp"
#include "contracts/json.hpp"
#include "desktop/updates.hpp"
#include "reporting/report.hpp"

namespace orvane::desktop_updates {

namespace {

constexpr std::size_t kReportCap = 65536;
constexpr auto kBudget = std::chrono::seconds(90);
constexpr auto kPoll = std::chrono::milliseconds(25);

// The default argument is evaluated at the call, so the error carries the place of the check that
// failed, not of this helper.
BootstrapError check_failed(std::source_location location = std::source_location::current()) {
  return BootstrapError::new_(codes::desktop_update_check_failed, location);
}

struct DesktopUpdate {
  std::string status;
  std::optional<std::string> target_version;
};

struct UpdateReport {
  bool success = false;
  std::optional<DesktopUpdate> desktop;
};

contracts::ReadResult<UpdateReport> read_report(std::string_view bytes) {
  using contracts::json::Record;
  using contracts::json::Value;
  return contracts::json::read_strict<UpdateReport>(bytes, [](const Value& value) {
    Record r = Record::ignoring_unknown_keys(value, {"success", "desktop"}, "update report");
    UpdateReport report;
    report.success = r.boolean("success");
    const Value* desktop = r.member("desktop");
    // A missing member and a null one both leave the optional empty, which parse_update treats as
    // a failed check even when success is true.
    if (desktop != nullptr && desktop->kind != Value::Kind::Null) {
      Record d = Record::ignoring_unknown_keys(*desktop, {"status", "targetVersion"}, "desktop update");
      report.desktop = DesktopUpdate{d.text("status"), d.optional_text("targetVersion")};
    }
    return report;
  });
}

}  // namespace

std::string update_available_text(std::string_view version) {
  return "Orvane Desktop App " + std::string(version) + " is available. Open Settings to install it?";
}

Result<std::optional<std::string>> parse_update(std::string_view bytes) {
  auto report = read_report(bytes);
  if (!report) return check_failed();
  const UpdateReport& r = report.value();
  if (!r.success || !r.desktop) return check_failed();
  const std::string& status = r.desktop->status;
  // An empty optional is a successful answer. A status named in neither list ends in the failure
  // below, so a new one must be added here to be accepted.
  if (status == "newer" || status == "current" || status == "ineligible") return std::optional<std::string>();
  if (status == "update-available" || status == "mandatory") {
    // The version is optional in the report but required for these two statuses, because it goes
    // into the dialog text and is compared with the last announced one.
    if (!r.desktop->target_version || !semver::is_valid(*r.desktop->target_version)) return check_failed();
    return std::optional<std::string>(*r.desktop->target_version);
  }
  return check_failed();
}

Result<std::optional<std::string>> check(const contracts::NativeInstallReceiptV1& receipt) {
  process::SpawnOptions command;
  command.program = receipt.cli_path;
  command.arguments = {"update", "--check", "--cli-only", "--json"};
  command.set_environment = {{"ORVANE_NATIVE_CLI_PATH", receipt.cli_path}};
  command.stdout_mode = process::Stdio::Pipe;
  command.stderr_mode = process::Stdio::Null;
  process::Child child;
  if (auto error = process::Child::spawn(command, child)) {
    return BootstrapError::with_source(codes::desktop_update_check_failed, error);
  }
  // One byte past the cap tells an over-long report from one that fits exactly.
  auto reader = process::CappedReader::start(std::move(child.stdout_pipe()), kReportCap + 1);
  // The child is already running here, so it is killed and reaped before the error is returned.
  if (!reader) {
    child.kill_and_reap();
    return check_failed();
  }
  auto start = std::chrono::steady_clock::now();
  // Nothing: out of time, or the exit status could not be asked.
  if (auto status = child.wait_within(kBudget, kPoll)) {
    if (!status->success()) return check_failed();
    // The pipe can stay open after the child exits if a descendant holds it, so the read shares
    // the same budget. An exit after 20 seconds leaves the reader 70; at 90 or more it gets zero,
    // not a negative time.
    auto elapsed = std::chrono::steady_clock::now() - start;
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
        elapsed >= kBudget ? std::chrono::steady_clock::duration::zero() : kBudget - elapsed);
    auto outcome = reader->wait_for(remaining);
    if (!outcome) return check_failed();
    if (!outcome->ok()) return BootstrapError::with_source(codes::desktop_update_check_failed, outcome->error());
    const std::string& bytes = outcome->value();
    // A report of 65,536 bytes passes and one of 65,537 fails, rather than being parsed cut short.
    if (bytes.size() > kReportCap) return check_failed();
    return parse_update(bytes);
  }
  child.kill_and_reap();
  return check_failed();
}

}  // namespace orvane::desktop_updates

namespace orvane::desktop {

using desktop_updates::kCheckFailedText;
using desktop_updates::kNoUpdateText;
using desktop_updates::update_available_text;

void check_desktop_update(desktop_updates::UpdateCheckShell& shell, bool interactive) {
  // The exchange tests and sets in one atomic step, so of two callers at once one goes on. The
  // other returns without a message, even if it is interactive.
  if (shell.update_check_running().exchange(true)) return;
  auto result = desktop_updates::check(shell.install_receipt());
  if (!result) {
    const BootstrapError& error = result.error();
    reporting::submit(reporting::failure_stage({"check-updates"}), error.code(), error.diagnostic());
    if (interactive) shell.show_information(std::string(kCheckFailedText));
  } else if (const auto& version = result.value()) {
    // The lock spans the comparison and the update. Background checks that find 1.3.0 twice
    // announce it once, and a later 1.4.0 is announced again.
    auto announced = shell.notified_update_version().lock();
    if (interactive || !*announced || **announced != *version) {
      *announced = *version;
      shell.show_update_dialog(update_available_text(*version));
    }
  } else if (interactive) {
    shell.show_information(std::string(kNoUpdateText));
  }
  // The branches above fall through to this line. A return added before it would leave the flag
  // set and turn later checks into no-ops.
  shell.update_check_running().store(false);
}

}  // namespace orvane::desktop
