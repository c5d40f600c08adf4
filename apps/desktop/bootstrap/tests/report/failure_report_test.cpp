#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/build_config.hpp"
#include "support/test_support.hpp"

namespace orvane::testing {
namespace {

class FailureReports : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and keeps the test body from running, so an empty port is
    // never dereferenced.
    auto port = report_port();
    if (!port) GTEST_SKIP() << "this build reports to a non-loopback origin";
    port_ = *port;
  }
  RunOptions reporting_env() { return home_env(home_.path(), /*reporting=*/true); }
  int port_ = 0;
  TempDir home_;
};

// The result stops inside the sourceFile string, right after "src/", so it can only be matched
// against the start of a body. It is compared as text, which fixes key order and spacing too. With
// an empty attempt the attemptId key is absent, and "platform" directly follows "failureCode".
std::string expected_prefix(const std::string& stage, const std::string& code, const std::string& attempt = "") {
  std::string prefix = "{\"schemaVersion\":2,\"reporter\":\"desktop-bootstrapper\",\"stage\":\"" + stage +
                       "\",\"failureCode\":\"" + code + "\",";
  if (!attempt.empty()) prefix += "\"attemptId\":\"" + attempt + "\",";
  prefix += "\"platform\":\"linux\",\"arch\":\"x86_64\",\"channel\":\"" + std::string(build::kChannel) +
            "\",\"desktopVersion\":\"" + std::string(build::kVersion) + "\",\"sourceCommit\":\"" +
            std::string(build::kSourceCommit) + "\",\"errorClass\":\"bootstrap-error\",\"sourceFile\":\"src/";
  return prefix;
}

std::vector<std::string> keys_of(const std::string& body) {
  std::vector<std::string> keys;
  // ordered_json keeps the keys in the order received; plain nlohmann::json would sort them and
  // hide a change of order.
  auto parsed = nlohmann::ordered_json::parse(body);
  for (auto& [key, value] : parsed.items()) keys.push_back(key);
  return keys;
}

TEST_F(FailureReports, FailedRunPostsOneReportBeforeItsLine) {
  TlsServer server(port_);
  RunOptions options = reporting_env();
  // Sent in upper case and expected in lower case below, so the report must carry the normalised
  // form.
  options.env["ORVANE_FAILURE_ATTEMPT_ID"] = "0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5D";
  RunResult r = run(desktop_exe(), {"bogus", "words"}, options);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "usage-invalid\n");
  auto requests = server.requests();
  // ASSERT rather than EXPECT, because indexing an empty list below would be undefined.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/desktop/failure-reports/v1");
  EXPECT_EQ(requests[0].content_type, "application/json");
  const std::string& body = requests[0].body;
  std::string prefix = expected_prefix("command", "usage-invalid", "0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d");
  EXPECT_EQ(body.substr(0, prefix.size()), prefix) << body;
  std::vector<std::string> expected_keys = {"schemaVersion",  "reporter",     "stage",      "failureCode",
                                            "attemptId",      "platform",     "arch",       "channel",
                                            "desktopVersion", "sourceCommit", "errorClass", "sourceFile",
                                            "sourceLine",     "sourceColumn", "stackFrames"};
  EXPECT_EQ(keys_of(body), expected_keys);
  auto parsed = nlohmann::json::parse(body);
  EXPECT_EQ(parsed["sourceFile"], "src/entry.cpp");
  EXPECT_TRUE(parsed["sourceLine"].is_number_unsigned());
  EXPECT_TRUE(parsed["sourceColumn"].is_number_unsigned());
  ASSERT_TRUE(parsed["stackFrames"].is_array());
  EXPECT_LE(parsed["stackFrames"].size(), 48u);
  // Compact: the serialised form equals the received bytes.
  EXPECT_EQ(nlohmann::ordered_json::parse(body).dump(), body);
}

TEST_F(FailureReports, MalformedAttemptIdIsLeftOut) {
  TlsServer server(port_);
  RunOptions options = reporting_env();
  // Only the final "g" is wrong, as it is no hexadecimal digit. The report must still arrive, just
  // without the id.
  options.env["ORVANE_FAILURE_ATTEMPT_ID"] = "0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5g";
  RunResult r = run(desktop_exe(), {"health-check"}, options);
  EXPECT_EQ(r.err, "receipt-read-failed\n");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  std::string prefix = expected_prefix("health-check", "receipt-read-failed");
  EXPECT_EQ(requests[0].body.substr(0, prefix.size()), prefix);
}

TEST_F(FailureReports, ServerAnswersAreIgnored) {
  TlsServer server(port_);
  server.set_handler([](const RecordedRequest&, int& status, std::string& body) {
    status = 500;
    body = "nope";
  });
  RunResult r = run(desktop_exe(), {"bogus"}, reporting_env());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "usage-invalid\n");
  // Exactly one request also shows that a 500 answer causes no second attempt.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(FailureReports, SwitchedOffEvenWhenEmpty) {
  TlsServer server(port_);
  // The variable's presence is what counts, so even "" and "false" switch reporting off. One
  // server spans all three runs, and the check after the loop covers them together.
  for (const char* value : {"", "1", "false"}) {
    RunOptions options = reporting_env();
    options.env["ORVANE_DISABLE_FAILURE_REPORTING"] = value;
    RunResult r = run(desktop_exe(), {"bogus"}, options);
    EXPECT_EQ(r.err, "usage-invalid\n");
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(FailureReports, SilentServerHoldsTheRunAboutTwoSeconds) {
  SilentListener listener(port_);
  RunResult r = run(desktop_exe(), {"bogus"}, reporting_env());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "usage-invalid\n");
  // The lower bound proves that the run really waited for an answer; the upper one leaves slack
  // for a slow machine.
  EXPECT_GE(r.elapsed.count(), 1800);
  EXPECT_LE(r.elapsed.count(), 4000);
}

TEST_F(FailureReports, UntrustedCertificateGetsNothing) {
  TlsServer server(port_, /*untrusted=*/true);
  RunResult r = run(desktop_exe(), {"bogus"}, reporting_env());
  EXPECT_EQ(r.err, "usage-invalid\n");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(FailureReports, NoServerEndsQuickly) {
  RunResult r = run(desktop_exe(), {"bogus"}, reporting_env());
  EXPECT_EQ(r.err, "usage-invalid\n");
  // Nothing listens on the port here, so the limit sits below the 1800 that the silent listener
  // must reach.
  EXPECT_LT(r.elapsed.count(), 1500);
}

TEST_F(FailureReports, PanicOnMainThreadReportsOnceAndExits101) {
  TlsServer server(port_);
  RunResult r = run(standin("panic-probe"), {"main"}, reporting_env());
  EXPECT_EQ(r.status, 101);
  EXPECT_NE(r.err.find("thread 'main' panicked at"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("main gave up"), std::string::npos);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  auto parsed = nlohmann::json::parse(requests[0].body);
  EXPECT_EQ(parsed["failureCode"], "panic");
  EXPECT_EQ(parsed["stage"], "command");
  EXPECT_EQ(parsed["errorClass"], "panic");
  // The panic message belongs on standard error only and must not leak into the report.
  EXPECT_EQ(requests[0].body.find("main gave up"), std::string::npos);
}

TEST_F(FailureReports, PanicOnWorkerEndsOnlyThatThread) {
  TlsServer server(port_);
  RunResult r = run(standin("panic-probe"), {"worker"}, reporting_env());
  // Status 0 shows that the process outlived the panicking thread, yet one report was still sent.
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("panicked"), std::string::npos);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(server.requests()[0].body)["failureCode"], "panic");
}

TEST_F(FailureReports, EscapedExceptionIsAPanic) {
  TlsServer server(port_);
  RunResult r = run(standin("panic-probe"), {"exception"}, reporting_env());
  EXPECT_EQ(r.status, 101);
  ASSERT_EQ(server.requests().size(), 1u);
  auto parsed = nlohmann::json::parse(server.requests()[0].body);
  EXPECT_EQ(parsed["failureCode"], "panic");
  // Tested with contains, since operator[] on a non-const object would insert the missing key as
  // null.
  EXPECT_FALSE(parsed.contains("sourceFile"));
}

}  // namespace
}  // namespace orvane::testing
