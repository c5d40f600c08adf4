#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/error.hpp"

namespace orvane {
namespace {

// An error with a recorded call site, as the library's own sources make them.
BootstrapError located_error() {
  reporting::NativeFailureDiagnostic diagnostic;
  diagnostic.error_class = std::string(reporting::kClassFormattedMessage);
  diagnostic.source_file = "src/base/somewhere.cpp";
  diagnostic.source_line = 42;
  diagnostic.source_column = 7;
  diagnostic.stack_frames = {"orvane::somewhere"};
  return BootstrapError::with_diagnostic(codes::receipt_read_failed, "disk on fire", diagnostic);
}

// The address of the diagnostic the failing step made, to tell the same error from a copy.
const reporting::NativeFailureDiagnostic* made_at = nullptr;

Result<std::string> text_step(bool fail) {
  if (!fail) return std::string("text");
  BootstrapError error = located_error();
  made_at = &error.diagnostic();
  return error;
}

Status status_step(bool fail) {
  if (!fail) return Status::success();
  BootstrapError error = located_error();
  made_at = &error.diagnostic();
  return error;
}

// Each caller's result holds another value type than the step it calls.
Result<int> assign_length(bool fail) {
  ORVANE_ASSIGN_OR_RETURN(std::string text, text_step(fail));
  return static_cast<int>(text.size());
}

Result<std::size_t> assign_existing(bool fail) {
  std::unique_ptr<std::string> held;
  ORVANE_ASSIGN_OR_RETURN(auto text, text_step(fail));
  ORVANE_ASSIGN_OR_RETURN(held, Result<std::unique_ptr<std::string>>(std::make_unique<std::string>(text + "!")));
  return held->size();
}

Result<int> try_status(bool fail) {
  ORVANE_TRY(status_step(fail));
  return 1;
}

Status try_result(bool fail) {
  ORVANE_TRY(text_step(fail));
  ORVANE_TRY(status_step(false));
  return Status::success();
}

// Two levels up, through a function whose own value type differs again.
Result<std::string> nested(bool fail) {
  ORVANE_ASSIGN_OR_RETURN(int length, assign_length(fail));
  ORVANE_TRY(try_status(false));
  return std::to_string(length);
}

template <typename T>
void expect_the_step_error(const Result<T>& result) {
  ASSERT_FALSE(result.ok());
  const BootstrapError& error = result.error();
  EXPECT_STREQ(error.code(), "receipt-read-failed");
  EXPECT_EQ(error.to_string(), "receipt-read-failed: disk on fire");
  EXPECT_EQ(error.diagnostic(), located_error().diagnostic());
  // Moved, never copied or made anew: the diagnostic is the very one the step made.
  EXPECT_EQ(&error.diagnostic(), made_at);
}

TEST(ResultPropagation, ErrorPassesUpUnchanged) {
  expect_the_step_error(assign_length(true));
  expect_the_step_error(assign_existing(true));
  expect_the_step_error(try_status(true));
  expect_the_step_error(try_result(true));
  expect_the_step_error(nested(true));
}

TEST(ResultPropagation, ValueIsAssignedWhenThereIsNoError) {
  auto length = assign_length(false);
  ASSERT_TRUE(length.ok());
  EXPECT_EQ(*length, 4);
  auto existing = assign_existing(false);
  ASSERT_TRUE(existing.ok());
  EXPECT_EQ(*existing, 5u);
  auto tried = try_status(false);
  ASSERT_TRUE(tried.ok());
  EXPECT_EQ(*tried, 1);
  EXPECT_TRUE(try_result(false).ok());
  auto text = nested(false);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "4");
}

// The helpers are not tied to BootstrapError: any error type passes up the same way.
struct ParseError {
  std::string text;
};

BasicResult<int, ParseError> parse_digit(char c) {
  if (c < '0' || c > '9') return ParseError{std::string("not a digit: ") + c};
  return c - '0';
}

BasicResult<std::string, ParseError> doubled(char c) {
  ORVANE_ASSIGN_OR_RETURN(int digit, parse_digit(c));
  ORVANE_TRY(parse_digit(c));
  return std::to_string(digit * 2);
}

TEST(ResultPropagation, AnyErrorTypePassesUp) {
  auto good = doubled('4');
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, "8");
  auto bad = doubled('x');
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text, "not a digit: x");
}

}  // namespace
}  // namespace orvane
