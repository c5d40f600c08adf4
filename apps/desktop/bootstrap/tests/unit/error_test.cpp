/*
 * Tests for the bootstrap error type, the filters that clean the text in its diagnostic, the
 * result wrapper and the list of error codes. Errors are built with and without a cause, and their
 * display form, code, cause and diagnostic are read back. The filters are then called directly
 * with crafted text, and their tables pin the exact output, so a change to an allowed character or
 * a length limit fails a row. The tests share no state and can run in any order.
 */
#include "base/error.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "reporting/diagnostic.hpp"

namespace orvane {
namespace {

using reporting::filter_error_class;
using reporting::filter_stack_frames;
using reporting::sanitize_source_location;

// The cause is kept as text beside the code: source() returns the same string that to_string()
// adds after ": ", while code() stays the bare code.
TEST(BootstrapError, DisplayFormIsTheCodeAloneOrCodeAndCause) {
  EXPECT_EQ(BootstrapError::new_(codes::usage_invalid).to_string(), "usage-invalid");
  auto with_cause = BootstrapError::with_source(codes::receipt_read_failed, Message{"disk on fire"});
  EXPECT_EQ(with_cause.to_string(), "receipt-read-failed: disk on fire");
  EXPECT_STREQ(with_cause.code(), "receipt-read-failed");
  ASSERT_TRUE(with_cause.source().has_value());
  EXPECT_EQ(*with_cause.source(), "disk on fire");
}

// The type of the cause picks the class, not the error code: one code is used throughout and gives
// four different class names, with "bootstrap-error" for an error that has no cause.
TEST(BootstrapError, ClassFollowsTheCauseKind) {
  EXPECT_EQ(BootstrapError::new_(codes::receipt_read_failed).diagnostic().error_class, "bootstrap-error");
  EXPECT_EQ(BootstrapError::with_source(codes::receipt_read_failed,
                                        std::make_error_code(std::errc::no_such_file_or_directory))
                .diagnostic()
                .error_class,
            "io-error");
  EXPECT_EQ(BootstrapError::with_source(codes::receipt_read_failed, WebviewError{"x"}).diagnostic().error_class,
            "webview-error");
  EXPECT_EQ(BootstrapError::with_source(codes::receipt_read_failed, Message{"x"}).diagnostic().error_class,
            "formatted-message");
  auto io = BootstrapError::with_source(codes::receipt_read_failed,
                                        std::make_error_code(std::errc::no_such_file_or_directory));
  // The wording comes from the standard library's message for ENOENT, so this expectation depends
  // on the platform's message text as well as on the display form.
  EXPECT_NE(io.to_string().find("No such file or directory"), std::string::npos);
}

TEST(BootstrapError, DiagnosticRecordsTheCallSite) {
  // The test sources are not under src/, so their locations are refused; a location of the library is
  // checked through the sanitiser below. Here: a test-side error carries no location at all.
  auto error = BootstrapError::new_(codes::usage_invalid);
  EXPECT_FALSE(error.diagnostic().source_file.has_value());
  EXPECT_FALSE(error.diagnostic().source_line.has_value());
  // The frames hold this test's own function, innermost first, with "::" names only.
  bool found = false;
  for (const auto& frame : error.diagnostic().stack_frames) {
    EXPECT_NE(frame.find("::"), std::string::npos);
    // The TEST macro builds a class whose name contains the test name and runs its TestBody
    // method, so a demangled frame of this test contains that name as a substring.
    found = found || frame.find("DiagnosticRecordsTheCallSite") != std::string::npos;
  }
  EXPECT_TRUE(found);
  // 48 is the limit the frame filter applies; LimitsCountAndLength below checks it exactly.
  EXPECT_LE(error.diagnostic().stack_frames.size(), 48u);
}

TEST(BootstrapError, CopiesShareNothing) {
  auto error = BootstrapError::with_source(codes::usage_invalid, Message{"cause"});
  BootstrapError copy = error;
  EXPECT_EQ(copy.to_string(), error.to_string());
  // Different addresses show that the copy owns a diagnostic of its own; the next line shows that
  // its content is still equal.
  EXPECT_NE(&copy.diagnostic(), &error.diagnostic());
  EXPECT_EQ(copy.diagnostic(), error.diagnostic());
}

TEST(BootstrapError, DebugFormNamesTheFieldsInOrder) {
  auto error = BootstrapError::with_source(codes::usage_invalid, Message{"cause"});
  std::string debug = error.debug_string();
  // Gives the offset of the first match. Comparing offsets checks the order of the fields without
  // pinning the spacing between them.
  auto at = [&](const char* s) { return debug.find(s); };
  EXPECT_LT(at("code: \"usage-invalid\""), at("source: Some(\"cause\")"));
  EXPECT_LT(at("source:"), at("diagnostic: NativeFailureDiagnostic {"));
  EXPECT_LT(at("error_class:"), at("source_file:"));
  EXPECT_LT(at("source_column:"), at("stack_frames:"));
}

TEST(ErrorClass, FilterTable) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // The class filter drops single characters and keeps the rest, so "io'error" becomes "ioerror".
  // In the long punctuation row everything before "z" goes, including the control byte 0x01 and
  // both bytes of a UTF-8 letter. When nothing is left, the result is "bootstrap-error", the same
  // as for empty input.
  const Case cases[] = {
      {"'''", "bootstrap-error"},
      {"", "bootstrap-error"},
      {std::string(200, 'a'), std::string(160, 'a')},
      {"io'error", "ioerror"},
      {"a b!#$&()*+,-.:<>[]_{}", "a b!#$&()*+,-.:<>[]_{}"},
      {"\"%'/;=?@\\^`|~\x01\xc3\xa9z", "z"},
      // Skipped characters do not count towards the 160.
      {std::string(50, '@') + std::string(170, 'b'), std::string(160, 'b')},
  };
  for (const auto& c : cases) EXPECT_EQ(filter_error_class(c.input), c.expected) << c.input;
}

TEST(SourceLocation, SanitiserTable) {
  struct Case {
    std::string path;
    std::optional<std::string> expected;
  };
  // Backslashes count as "/", and everything up to the last "apps/desktop/bootstrap/" is removed,
  // which is why the rows holding that directory twice still give "src/a.cpp". What remains must
  // start with "src/", end in ".cpp", stay within 160 bytes and hold no space and no empty, "." or
  // ".." component. A path that breaks a rule is refused, not repaired.
  const Case cases[] = {
      {"src/receipt.cpp", "src/receipt.cpp"},
      {"C:\\build\\apps\\desktop\\bootstrap\\src\\receipt.cpp", "src/receipt.cpp"},
      {"/home/ci/work/apps/desktop/bootstrap/src/update/activate.cpp", "src/update/activate.cpp"},
      {"/x/apps/desktop/bootstrap/y/apps/desktop/bootstrap/src/a.cpp", "src/a.cpp"},
      {"/x/apps/desktop/bootstrap/src/apps/desktop/bootstrap/src/a.cpp", "src/a.cpp"},
      {"lib/receipt.cpp", std::nullopt},
      {"/abs/src/receipt.cpp", std::nullopt},
      {"src//receipt.cpp", std::nullopt},
      {"src/../receipt.cpp", std::nullopt},
      {"src/./receipt.cpp", std::nullopt},
      {"src/my file.cpp", std::nullopt},
      {"src/" + std::string(153, 'a') + ".cpp", std::nullopt},                             // 161 bytes
      {"src/" + std::string(152, 'a') + ".cpp", "src/" + std::string(152, 'a') + ".cpp"},  // 160 bytes
      {"src/receipt.hpp", std::nullopt},
      {"src/.cpp", "src/.cpp"},
      {"apps/desktop/bootstrap/tests/x.cpp", std::nullopt},
  };
  for (const auto& c : cases) {
    // The line and column are arbitrary values; they must come back unchanged whenever the path is
    // accepted.
    auto result = sanitize_source_location(c.path, 93, 13);
    if (!c.expected) {
      EXPECT_FALSE(result.has_value()) << c.path;
      continue;
    }
    // This has to be an ASSERT because the lines below dereference the result. A failure here ends
    // the whole table, not just the row.
    ASSERT_TRUE(result.has_value()) << c.path;
    EXPECT_EQ(result->file, *c.expected);
    EXPECT_EQ(result->line, 93u);
    EXPECT_EQ(result->column, 13u);
  }
}

TEST(StackFrames, FilterTable) {
  // The filter strips a leading number and colon, trims white space (including the three-byte em
  // space around "spaced::name") and keeps only names with "::", so "main" and the "at ..." line
  // go. "7x" is not a plain number, so that prefix stays. Unlike the class filter, a character
  // that is not allowed, such as a quote, "@", "~" or a non-ASCII byte, drops the whole frame.
  std::string rendered =
      "stack backtrace:\n"
      "            12: orvane::receipt::read\n"
      "             at /work/apps/desktop/bootstrap/src/receipt.cpp:12:3\n"
      "  13: main\n"
      "  14: std::vector<int>::push_back(int const&)\n"
      "  15: operator'name::x\n"
      "  16: user@host::x\n"
      "  17: std::~thing::x\n"
      "  18: 0x7f::abc\n"
      "  19: ::\n"
      "  : a::b\n"
      "not numbered but::qualified\n"
      "  7x: prefixed::name\n"
      "\xe2\x80\x83  20: spaced::name\xe2\x80\x83\n"
      "  21: caf\xc3\xa9::x\n";
  auto frames = filter_stack_frames(rendered);
  std::vector<std::string> expected = {
      "orvane::receipt::read",
      "std::vector<int>::push_back(int const&)",
      "::",
      "a::b",
      "not numbered but::qualified",
      "7x: prefixed::name",
      "spaced::name",
  };
  EXPECT_EQ(frames, expected);
}

TEST(StackFrames, LimitsCountAndLength) {
  std::string rendered;
  // Sixty valid frames go in and the first 48 come out, f0 to f47, so the cut loses the outermost
  // callers and keeps the innermost frames.
  for (int i = 0; i < 60; ++i) rendered += "  " + std::to_string(i) + ": ns::f" + std::to_string(i) + "\n";
  auto frames = filter_stack_frames(rendered);
  ASSERT_EQ(frames.size(), 48u);
  EXPECT_EQ(frames.front(), "ns::f0");
  EXPECT_EQ(frames.back(), "ns::f47");

  // The name is 4 + 300 = 304 characters long and comes back with 192: an overlong frame is
  // shortened, not dropped.
  auto long_frame = filter_stack_frames("  0: ns::" + std::string(300, 'x') + "\n");
  ASSERT_EQ(long_frame.size(), 1u);
  EXPECT_EQ(long_frame[0].size(), 192u);
}

TEST(StackFrames, RealCaptureYieldsDemangledNames) {
  std::string rendered = reporting::render_stack_trace();
  // rfind with position 0 can match only at the start, so this is a prefix test for the header
  // line.
  EXPECT_EQ(rendered.rfind("stack backtrace:\n", 0), 0u);
  auto frames = reporting::capture_stack_frames();
  ASSERT_FALSE(frames.empty());
  bool found = false;
  for (const auto& f : frames) found = found || f.find("RealCaptureYieldsDemangledNames") != std::string::npos;
  EXPECT_TRUE(found);
}

TEST(Result, HoldsValueOrError) {
  // Copy-initialisation from a plain value, and from an error below, compiles only while both
  // conversions are implicit. Functions that return a Result rely on the same conversions.
  Result<int> value = 4;
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(*value, 4);
  Result<int> failed = BootstrapError::new_(codes::usage_invalid);
  ASSERT_FALSE(failed.ok());
  EXPECT_STREQ(failed.error().code(), "usage-invalid");
  Status status = Status::success();
  EXPECT_TRUE(status.ok());
}

// Lowercase words of letters and digits, joined by single "-".
bool has_code_shape(const std::string& text) {
  if (text.empty() || text.front() == '-' || text.back() == '-') return false;
  char previous = 0;
  // previous starts as 0, which is not "-", so the doubled-dash test cannot fire on the first
  // character.
  for (char c : text) {
    bool word = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!word && c != '-') return false;
    if (c == '-' && previous == '-') return false;
    previous = c;
  }
  // At least one "-" is required: a single word such as "invalid" passes the loop but is still
  // refused here.
  return text.find('-') != std::string::npos;
}

TEST(ErrorCodes, EachIsListedOnceAndHasTheCodeShape) {
  std::set<std::string> seen;
  for (const ErrorCode& code : all_error_codes) {
    std::string text = code.text();
    EXPECT_TRUE(has_code_shape(text)) << text;
    // insert() returns false in second when the text is already in the set, which is how a code
    // listed twice is found.
    EXPECT_TRUE(seen.insert(text).second) << "listed twice: " << text;
  }
  // These three check the helper itself, so that the loop above cannot pass merely because the
  // helper accepts everything.
  EXPECT_FALSE(has_code_shape("Receipt-invalid"));
  EXPECT_FALSE(has_code_shape("receipt--invalid"));
  EXPECT_FALSE(has_code_shape("receipt_invalid"));
}

// id() returns a code that new_ accepts, so a caller can raise a new error under the same code
// without carrying over the old cause.
TEST(ErrorCodes, AnErrorKeepsItsCodeForReuse) {
  auto error = BootstrapError::with_source(codes::health_check_failed, Message{"exit status: 3"});
  EXPECT_TRUE(error.id() == codes::health_check_failed);
  EXPECT_FALSE(error.id() == codes::cli_health_check_failed);
  EXPECT_STREQ(BootstrapError::new_(error.id()).code(), "health-check-failed");
}

}  // namespace
}  // namespace orvane
