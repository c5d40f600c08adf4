#pragma once
// Failure reports: the stage rule, the report record, its submission and the panic hook.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace orvane::reporting {

enum class FailureStage { Command, HealthCheck, Onboarding, Uninstall, Update };

std::string_view failure_stage_text(FailureStage stage);

// The report stage of an argument list (without the program name).
FailureStage failure_stage(const std::vector<std::string>& arguments);

// The attempt id to send for an ORVANE_FAILURE_ATTEMPT_ID value: its lower-case form when it is
// UUID-shaped, else nothing.
std::optional<std::string> attempt_id_from(std::optional<std::string_view> value);

// The compact JSON body of a report, keys in their fixed order.
std::string failure_report_body(FailureStage stage, std::string_view failure_code,
                                const std::optional<std::string>& attempt_id,
                                const NativeFailureDiagnostic& diagnostic);

// The report endpoint: the build's report origin and "/desktop/failure-reports/v1".
std::string failure_report_endpoint();

// Sends one report unless ORVANE_DISABLE_FAILURE_REPORTING is present. Never fails; blocks at most
// for its 2-second limits.
void submit(FailureStage stage, std::string_view failure_code, const NativeFailureDiagnostic& diagnostic);

// Installs the process-wide panic hook: each panic sends a "panic" report with the stage of these
// arguments, then runs the handler that was in force before.
void install_panic_hook(const std::vector<std::string>& arguments);

}  // namespace orvane::reporting
