/*
 * Builds BootstrapError values and renders them as text. The factories turn their cause into plain
 * text and capture a diagnostic labelled with the kind of cause, except with_diagnostic, which
 * takes one ready-made; all end in the private constructor. to_string gives the short form, while
 * debug_string adds the diagnostic through the quoting helpers here.
 */
#include "base/error.hpp"

#include <sstream>

#include "reporting/diagnostic.hpp"

namespace orvane {

namespace {

// Escapes only the double quote and the backslash, so a"b becomes "a\"b"; other characters, line
// breaks included, pass through as they are.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// An absent value prints as None, the number 12 as Some(12) and the string x as Some("x"), so a
// string holding None stays distinct from no value.
template <typename T>
std::string optional_debug(const std::optional<T>& value) {
  if (!value) return "None";
  std::ostringstream s;
  if constexpr (std::is_same_v<T, std::string>) {
    s << "Some(" << quoted(*value) << ")";
  } else {
    s << "Some(" << *value << ")";
  }
  return s.str();
}

}  // namespace

BootstrapError::BootstrapError(ErrorCode code, std::optional<std::string> source,
                               std::unique_ptr<reporting::NativeFailureDiagnostic> diagnostic)
    : code_(code), source_(std::move(source)), diagnostic_(std::move(diagnostic)) {}

// The diagnostic is held by unique_ptr, so a copy needs its own. The pointer is dereferenced
// unchecked: `other` must not have been moved from.
BootstrapError::BootstrapError(const BootstrapError& other)
    : code_(other.code_),
      source_(other.source_),
      diagnostic_(std::make_unique<reporting::NativeFailureDiagnostic>(*other.diagnostic_)) {}

BootstrapError& BootstrapError::operator=(const BootstrapError& other) {
  if (this != &other) {
    code_ = other.code_;
    source_ = other.source_;
    diagnostic_ = std::make_unique<reporting::NativeFailureDiagnostic>(*other.diagnostic_);
  }
  return *this;
}

// The default location is evaluated at the call site, so a helper that wraps these factories must
// pass its caller's location on, or its own line is recorded.
BootstrapError BootstrapError::new_(ErrorCode code, std::source_location location) {
  return BootstrapError(code, std::nullopt,
                        std::make_unique<reporting::NativeFailureDiagnostic>(
                            reporting::capture_failure_diagnostic(reporting::kClassBootstrapError, location)));
}

BootstrapError BootstrapError::with_source(ErrorCode code, std::error_code cause, std::source_location location) {
  std::string text = io_error_text(cause);
  return BootstrapError(code, std::move(text),
                        std::make_unique<reporting::NativeFailureDiagnostic>(
                            reporting::capture_failure_diagnostic(reporting::kClassIoError, location)));
}

BootstrapError BootstrapError::with_source(ErrorCode code, WebviewError cause, std::source_location location) {
  std::string text = std::move(cause.message);
  return BootstrapError(code, std::move(text),
                        std::make_unique<reporting::NativeFailureDiagnostic>(
                            reporting::capture_failure_diagnostic(reporting::kClassWebviewError, location)));
}

BootstrapError BootstrapError::with_source(ErrorCode code, Message cause, std::source_location location) {
  std::string text = std::move(cause.text);
  return BootstrapError(code, std::move(text),
                        std::make_unique<reporting::NativeFailureDiagnostic>(
                            reporting::capture_failure_diagnostic(reporting::kClassFormattedMessage, location)));
}

BootstrapError BootstrapError::with_diagnostic(ErrorCode code, std::optional<std::string> source,
                                               reporting::NativeFailureDiagnostic diagnostic) {
  return BootstrapError(code, std::move(source),
                        std::make_unique<reporting::NativeFailureDiagnostic>(std::move(diagnostic)));
}

std::string BootstrapError::to_string() const {
  std::string out = code_.text();
  if (source_) {
    out += ": ";
    out += *source_;
  }
  return out;
}

std::string BootstrapError::debug_string() const {
  return std::string("BootstrapError { code: ") + quoted(code_.text()) + ", source: " + optional_debug(source_) +
         ", diagnostic: " + diagnostic_->debug_string() + " }";
}

// With the generic category, ENOENT gives "No such file or directory (os error 2)" on Linux.
std::string io_error_text(std::error_code error) {
  return error.message() + " (os error " + std::to_string(error.value()) + ")";
}

namespace reporting {

std::string NativeFailureDiagnostic::debug_string() const {
  std::string frames = "[";
  for (std::size_t i = 0; i < stack_frames.size(); ++i) {
    // The separator goes before every frame but the first, so an empty list prints as [].
    if (i) frames += ", ";
    frames += quoted(stack_frames[i]);
  }
  frames += "]";
  return "NativeFailureDiagnostic { error_class: " + quoted(error_class) +
         ", source_file: " + optional_debug(source_file) + ", source_line: " + optional_debug(source_line) +
         ", source_column: " + optional_debug(source_column) + ", stack_frames: " + frames + " }";
}

}  // namespace reporting

}  // namespace orvane
