#pragma once
// Failure diagnostics: the class filter, the source-location sanitiser and the stack-frame capture.

#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace orvane::reporting {

struct SanitizedLocation {
  std::string file;
  std::uint32_t line;
  std::uint32_t column;
  bool operator==(const SanitizedLocation&) const = default;
};

// True for the characters a class label or a frame name may hold.
bool is_allowed_diagnostic_char(char c);

// The class text with every character outside the allowed set skipped, cut to 160 characters;
// "bootstrap-error" when nothing remains.
std::string filter_error_class(std::string_view error_class);

// The source path relative to apps/desktop/bootstrap/ (beginning "src/"), or nothing.
std::optional<SanitizedLocation> sanitize_source_location(std::string_view file, std::uint32_t line,
                                                          std::uint32_t column);
std::optional<SanitizedLocation> sanitize_source_location(const std::source_location& location);

// The rendered call stack of the current thread: "stack backtrace:", then per frame "  N: name", the
// name from the symbol table of the object that holds the frame (empty when none covers it). Source
// positions, which the filter drops, are not looked up.
std::string render_stack_trace();

// The frame names kept from a rendered stack trace, innermost first, at most 48.
std::vector<std::string> filter_stack_frames(std::string_view rendered);

// The frame names of the current thread's call stack.
std::vector<std::string> capture_stack_frames();

NativeFailureDiagnostic capture_failure_diagnostic(std::string_view error_class, const std::source_location& location);
// For a fault whose location may be unknown (a panic from an escaped exception).
NativeFailureDiagnostic capture_failure_diagnostic(std::string_view error_class,
                                                   const std::optional<std::source_location>& location);

}  // namespace orvane::reporting
