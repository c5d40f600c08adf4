#pragma once
// BootstrapError, the error of every subsystem, and Result<T>, the value-or-error that carries it.

#include <cstdint>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "base/basic_result.hpp"
#include "base/error_codes.hpp"

namespace orvane::reporting {

// Where and how an error was made. Travels only in failure reports.
struct NativeFailureDiagnostic {
  std::string error_class;
  std::optional<std::string> source_file;  // relative to apps/desktop/bootstrap/, begins "src/"
  std::optional<std::uint32_t> source_line;
  std::optional<std::uint32_t> source_column;
  std::vector<std::string> stack_frames;  // at most 48, innermost first

  bool operator==(const NativeFailureDiagnostic&) const = default;
  std::string debug_string() const;
};

// Fixed class labels.
inline constexpr std::string_view kClassBootstrapError = "bootstrap-error";
inline constexpr std::string_view kClassIoError = "io-error";
inline constexpr std::string_view kClassWebviewError = "webview-error";
inline constexpr std::string_view kClassFormattedMessage = "formatted-message";
inline constexpr std::string_view kClassChildExitStatus = "child-exit-status";
inline constexpr std::string_view kClassPanic = "panic";

}  // namespace orvane::reporting

namespace orvane {

// An error of the web-view application layer, as a cause.
struct WebviewError {
  std::string message;
};

// A formatted message, as a cause.
struct Message {
  std::string text;
};

class BootstrapError {
 public:
  // `new` in the error model; a trailing underscore because `new` is a C++ keyword.
  static BootstrapError new_(ErrorCode code, std::source_location location = std::source_location::current());
  static BootstrapError with_source(ErrorCode code, std::error_code cause,
                                    std::source_location location = std::source_location::current());
  static BootstrapError with_source(ErrorCode code, WebviewError cause,
                                    std::source_location location = std::source_location::current());
  static BootstrapError with_source(ErrorCode code, Message cause,
                                    std::source_location location = std::source_location::current());
  // An error whose diagnostic was captured by the caller (reporting::capture_failure_diagnostic).
  static BootstrapError with_diagnostic(ErrorCode code, std::optional<std::string> source,
                                        reporting::NativeFailureDiagnostic diagnostic);

  BootstrapError(const BootstrapError& other);
  BootstrapError& operator=(const BootstrapError& other);
  BootstrapError(BootstrapError&&) noexcept = default;
  BootstrapError& operator=(BootstrapError&&) noexcept = default;
  ~BootstrapError() = default;

  // The code's text, as reports and pages see it.
  const char* code() const { return code_.text(); }
  // The code itself, for re-making an error with the same code.
  ErrorCode id() const { return code_; }
  const std::optional<std::string>& source() const { return source_; }
  const reporting::NativeFailureDiagnostic& diagnostic() const { return *diagnostic_; }

  // The code alone, or the code, ": " and the cause text.
  std::string to_string() const;
  std::string debug_string() const;

 private:
  BootstrapError(ErrorCode code, std::optional<std::string> source,
                 std::unique_ptr<reporting::NativeFailureDiagnostic> diagnostic);

  ErrorCode code_;
  std::optional<std::string> source_;
  std::unique_ptr<reporting::NativeFailureDiagnostic> diagnostic_;
};

// The display text of an operating-system error, as a cause text.
std::string io_error_text(std::error_code error);

// A value of T or a BootstrapError.
template <typename T>
using Result = BasicResult<T, BootstrapError>;

using Status = Result<void>;

}  // namespace orvane
