/*
 * Turns a failure into a JSON record and posts it over HTTPS. The stage comes from the
 * command-line arguments, the attempt id from the environment, and the class, location and frames
 * from a captured diagnostic. submit joins these and drops its own errors, so callers learn
 * nothing of the outcome. The panic hook fixes the stage at installation and goes through the same
 * submit when a panic occurs.
 */
#include "reporting/report.hpp"

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/https.hpp"
#include "base/panic.hpp"
#include "base/text.hpp"
#include "core/build_config.hpp"
#include "reporting/diagnostic.hpp"

namespace orvane::reporting {

std::string_view failure_stage_text(FailureStage stage) {
  switch (stage) {
    case FailureStage::Command: return "command";
    case FailureStage::HealthCheck: return "health-check";
    case FailureStage::Onboarding: return "onboarding";
    case FailureStage::Uninstall: return "uninstall";
    case FailureStage::Update: return "update";
  }
  // Reached only by a value outside the enumerators.
  return "command";
}

FailureStage failure_stage(const std::vector<std::string>& arguments) {
  if (arguments.empty()) return FailureStage::Onboarding;
  // The launch and health-check words count only when they stand alone: "health-check" with a
  // further argument falls through to Command, while "apply-update" with further arguments is
  // still Update.
  if (arguments.size() == 1 && (arguments[0] == "launch-agent" || arguments[0] == "launch-onboarding"))
    return FailureStage::Onboarding;
  if (arguments.size() == 1 && arguments[0] == "health-check") return FailureStage::HealthCheck;
  if (arguments[0] == "apply-update" || arguments[0] == "check-updates") return FailureStage::Update;
  if (arguments[0] == "uninstall") return FailureStage::Uninstall;
  return FailureStage::Command;
}

std::optional<std::string> attempt_id_from(std::optional<std::string_view> value) {
  // 36 is 32 hexadecimal digits plus four dashes, grouped 8-4-4-4-12, which puts the dashes at
  // indexes 8, 13, 18 and 23. Version and variant digits are not checked.
  if (!value || value->size() != 36) return std::nullopt;
  for (std::size_t i = 0; i < value->size(); ++i) {
    char c = (*value)[i];
    bool dash_position = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash_position ? c != '-' : !text::is_hex_digit(c)) return std::nullopt;
  }
  return text::to_ascii_lower(*value);
}

std::string failure_report_body(FailureStage stage, std::string_view failure_code,
                                const std::optional<std::string>& attempt_id,
                                const NativeFailureDiagnostic& diagnostic) {
  // nlohmann's ordered_json keeps insertion order, which is the record's key order.
  nlohmann::ordered_json report;
  report["schemaVersion"] = 2;
  report["reporter"] = "desktop-bootstrapper";
  report["stage"] = failure_stage_text(stage);
  report["failureCode"] = failure_code;
  if (attempt_id) report["attemptId"] = *attempt_id;
  report["platform"] = "linux";
  report["arch"] = "x86_64";
  report["channel"] = build::kChannel;
  report["desktopVersion"] = build::kVersion;
  report["sourceCommit"] = build::kSourceCommit;
  report["errorClass"] = diagnostic.error_class;
  // The position is sent whole or not at all, so a record never has a line without its file.
  if (diagnostic.source_file && diagnostic.source_line && diagnostic.source_column) {
    report["sourceFile"] = *diagnostic.source_file;
    report["sourceLine"] = *diagnostic.source_line;
    report["sourceColumn"] = *diagnostic.source_column;
  }
  if (!diagnostic.stack_frames.empty()) report["stackFrames"] = diagnostic.stack_frames;
  // Indent -1 keeps the output on one line. The replace handler substitutes U+FFFD for invalid
  // UTF-8, where the default handler would throw and the report would be lost.
  return report.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string failure_report_endpoint() { return std::string(build::kReportOrigin) + "/desktop/failure-reports/v1"; }

void submit(FailureStage stage, std::string_view failure_code, const NativeFailureDiagnostic& diagnostic) {
  try {
    // Presence alone counts: an empty value also turns reporting off.
    if (std::getenv("ORVANE_DISABLE_FAILURE_REPORTING") != nullptr) return;
    const char* raw_attempt = std::getenv("ORVANE_FAILURE_ATTEMPT_ID");
    // The null test comes first because a string_view must not be built from a null pointer.
    std::optional<std::string> attempt_id =
        attempt_id_from(raw_attempt ? std::optional<std::string_view>(raw_attempt) : std::nullopt);
    auto client = https::Client::create(
        https::ClientOptions{std::chrono::seconds(2), std::chrono::seconds(2), build::kExtraCaPem});
    if (!client) return;
    std::string body = failure_report_body(stage, failure_code, attempt_id, diagnostic);
    (void)client->post(failure_report_endpoint(), "application/json", body);
  } catch (...) {
    // Reporting never fails its caller.
  }
}

void install_panic_hook(const std::vector<std::string>& arguments) {
  FailureStage stage = failure_stage(arguments);
  // Read before the new handler is set, or the hook would chain to itself. Both captures are
  // copies, since the hook outlives this call.
  PanicHandler previous = current_panic_handler();
  set_panic_handler([stage, previous](const PanicInfo& info) {
    NativeFailureDiagnostic diagnostic = capture_failure_diagnostic(kClassPanic, info.location);
    submit(stage, "panic", diagnostic);
    if (previous) previous(info);
  });
}

}  // namespace orvane::reporting
