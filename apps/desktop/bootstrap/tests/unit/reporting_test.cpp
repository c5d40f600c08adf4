/*
 * Checks how a failure of the desktop bootstrapper is turned into a report. The command line
 * selects a stage, and a raw attempt id is put in lower case or dropped. Stage, failure code,
 * optional attempt id and diagnostic then become one JSON body. The expected bodies read channel,
 * version and commit from the build constants, so they follow the build under test. The tests
 * share no mutable state and can run in any order.
 */
#include <gtest/gtest.h>

#include "core/build_config.hpp"
#include "reporting/report.hpp"

namespace orvane::reporting {
namespace {

// The choice depends on the whole argument list, not just its first word. A lone health-check has
// its own stage, but with an extra argument it falls to command, while apply-update and uninstall
// keep theirs with a request path. Case matters, so Launch-Agent is command.
TEST(FailureStage, Table) {
  struct Case {
    std::vector<std::string> arguments;
    const char* stage;
  };
  const Case cases[] = {
      {{}, "onboarding"},
      {{"launch-agent"}, "onboarding"},
      {{"launch-onboarding"}, "onboarding"},
      {{"health-check"}, "health-check"},
      {{"health-check", "x"}, "command"},
      {{"apply-update"}, "update"},
      {{"apply-update", "--request", "p"}, "update"},
      {{"check-updates"}, "update"},
      {{"uninstall", "--request", "p"}, "uninstall"},
      {{"uninstall"}, "uninstall"},
      {{"launch-onboarding", "--installer-ready-path", "p"}, "command"},
      {{"settings"}, "command"},
      {{"Launch-Agent"}, "command"},
      {{"anything"}, "command"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_stage_text(failure_stage(c.arguments)), c.stage);
}

// An id needs hex groups of 8-4-4-4-12. Upper case is lowered, while a last group of 11 digits,
// groups that start 7-5, a final g, empty text and an absent value all give no id.
TEST(AttemptId, Table) {
  struct Case {
    std::optional<std::string_view> value;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d", "0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d"},
      {"0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5D", "0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d"},
      {"0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5", std::nullopt},
      {"0a1b2c3-d4e5f-6a7b-8c9d-0e1f2a3b4c5d", std::nullopt},
      {"0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5g", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(attempt_id_from(c.value), c.expected);
}

TEST(FailureReport, BodyBytesWithAllKeys) {
  NativeFailureDiagnostic diagnostic;
  diagnostic.error_class = "io-error";
  diagnostic.source_file = "src/receipt.cpp";
  diagnostic.source_line = 93;
  diagnostic.source_column = 13;
  diagnostic.stack_frames = {"orvane::read_receipt", "main::x"};
  std::string body = failure_report_body(FailureStage::HealthCheck, "receipt-invalid",
                                         "0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d", diagnostic);
  // Compared as exact text, so key order, spacing and unquoted numbers all count. The first
  // literal is wrapped in std::string because two string literals cannot be joined with +.
  std::string expected =
      std::string("{\"schemaVersion\":2,\"reporter\":\"desktop-bootstrapper\",\"stage\":\"health-check\",") +
      "\"failureCode\":\"receipt-invalid\",\"attemptId\":\"0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d\"," +
      "\"platform\":\"linux\",\"arch\":\"x86_64\",\"channel\":\"" + std::string(build::kChannel) +
      "\",\"desktopVersion\":\"" + std::string(build::kVersion) + "\",\"sourceCommit\":\"" +
      std::string(build::kSourceCommit) + "\",\"errorClass\":\"io-error\"," +
      "\"sourceFile\":\"src/receipt.cpp\",\"sourceLine\":93,\"sourceColumn\":13," +
      "\"stackFrames\":[\"orvane::read_receipt\",\"main::x\"]}";
  EXPECT_EQ(body, expected);
}

// A value that is not set loses its key altogether, rather than appearing as null or an empty
// list; errorClass is still written.
TEST(FailureReport, OptionalKeysAreLeftOut) {
  NativeFailureDiagnostic diagnostic;
  diagnostic.error_class = "bootstrap-error";
  std::string body = failure_report_body(FailureStage::Command, "usage-invalid", std::nullopt, diagnostic);
  std::string expected =
      std::string("{\"schemaVersion\":2,\"reporter\":\"desktop-bootstrapper\",\"stage\":\"command\",") +
      "\"failureCode\":\"usage-invalid\",\"platform\":\"linux\",\"arch\":\"x86_64\",\"channel\":\"" +
      std::string(build::kChannel) + "\",\"desktopVersion\":\"" + std::string(build::kVersion) +
      "\",\"sourceCommit\":\"" + std::string(build::kSourceCommit) + "\",\"errorClass\":\"bootstrap-error\"}";
  EXPECT_EQ(body, expected);
  // Origin and path are joined with nothing between them, so the slash comes from the path.
  EXPECT_EQ(failure_report_endpoint(), std::string(build::kReportOrigin) + "/desktop/failure-reports/v1");
}

TEST(BuildSettings, Shapes) {
  EXPECT_EQ(build::kSourceCommit.size(), 40u);
  EXPECT_EQ(build::kReleaseSigningKeyId.size(), 33u);
  EXPECT_EQ(build::kReleasePublicKey.size(), 56u);
}

}  // namespace
}  // namespace orvane::reporting
