/*
 * Turns a failure into a record that carries only restricted text: an error class, an optional
 * source position and a list of frame names. The class is filtered character by character, while a
 * path or frame that breaks a rule is dropped whole. Stack capture runs in two steps, first
 * rendering the trace as text and then parsing that text line by line, so the renderer's line
 * layout and the parser must change together. Nothing is kept between calls.
 */
#include "reporting/diagnostic.hpp"

#include <boost/stacktrace.hpp>
#include <sstream>

#include "base/text.hpp"
#include "reporting/symbols.hpp"

namespace orvane::reporting {

namespace {

constexpr std::string_view kApplicationDirectory = "apps/desktop/bootstrap/";
constexpr std::string_view kSourceExtension = ".cpp";
constexpr std::size_t kMaxClassLength = 160;
constexpr std::size_t kMaxFrames = 48;
constexpr std::size_t kMaxFrameLength = 192;

bool is_path_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

// Accepts relative paths such as "src/reporting/report.cpp". The first component must be exactly
// "src", so "src.cpp" fails, and "src//a.cpp" fails on its empty component.
bool is_accepted_source_path(std::string_view candidate) {
  if (candidate.size() < 3 || candidate.size() > 160) return false;
  if (candidate.size() <= kSourceExtension.size() || !candidate.ends_with(kSourceExtension)) return false;
  std::size_t start = 0;
  bool first = true;
  while (true) {
    std::size_t slash = candidate.find('/', start);
    std::string_view component =
        candidate.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (component.empty() || component == "." || component == "..") return false;
    if (first && component != "src") return false;
    for (char c : component) {
      if (!is_path_char(c)) return false;
    }
    first = false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

// Empty text passes as well, since no character fails the test.
bool all_digits(std::string_view text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

// Quotes, slashes, backslashes, "@", control characters and every byte of a non-ASCII character
// fall outside the set.
bool is_allowed_diagnostic_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case ' ':
    case '!':
    case '#':
    case '$':
    case '&':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case '-':
    case '.':
    case ':':
    case '<':
    case '>':
    case '[':
    case ']':
    case '_':
    case '{':
    case '}': return true;
    default: return false;
  }
}

std::string filter_error_class(std::string_view error_class) {
  std::string out;
  for (char c : error_class) {
    // The limit counts kept characters, not those read: 200 characters of which 50 are skipped
    // give 150.
    if (out.size() == kMaxClassLength) break;
    if (is_allowed_diagnostic_char(c)) out += c;
  }
  if (out.empty()) return std::string(kClassBootstrapError);
  return out;
}

std::optional<SanitizedLocation> sanitize_source_location(std::string_view file, std::uint32_t line,
                                                          std::uint32_t column) {
  std::string path(file);
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  std::string candidate;
  // The last occurrence counts, so a checkout beneath a directory of the same name still yields
  // the innermost part: "/w/apps/desktop/bootstrap/src/entry.cpp" becomes "src/entry.cpp".
  std::size_t at = path.rfind(kApplicationDirectory);
  if (at != std::string::npos) {
    candidate = path.substr(at + kApplicationDirectory.size());
  } else if (path.starts_with("src/")) {
    candidate = path;
  } else {
    return std::nullopt;
  }
  if (!is_accepted_source_path(candidate)) return std::nullopt;
  return SanitizedLocation{std::move(candidate), line, column};
}

std::optional<SanitizedLocation> sanitize_source_location(const std::source_location& location) {
  return sanitize_source_location(location.file_name(), location.line(), location.column());
}

std::string render_stack_trace() {
  // Only the return addresses are taken here; the names come from the symbol tables, which give
  // every frame the name the filter looks at without reading any debug information.
  boost::stacktrace::stacktrace trace;
  std::vector<const void*> addresses;
  addresses.reserve(trace.size());
  for (const auto& frame : trace) addresses.push_back(frame.address());
  std::vector<std::string> names = symbol_names(addresses);
  std::ostringstream out;
  out << "stack backtrace:\n";
  // Names come back one per address in the same order, so the index is the frame's depth; a frame
  // without a name still gets its line.
  for (std::size_t index = 0; index < names.size(); ++index) out << "  " << index << ": " << names[index] << "\n";
  return out.str();
}

std::vector<std::string> filter_stack_frames(std::string_view rendered) {
  std::vector<std::string> frames;
  std::size_t start = 0;
  // A last piece without a newline sets start past the size, which ends the loop. Only kept frames
  // count towards the limit.
  while (start <= rendered.size() && frames.size() < kMaxFrames) {
    std::size_t end = rendered.find('\n', start);
    std::string_view raw = rendered.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    start = end == std::string_view::npos ? rendered.size() + 1 : end + 1;

    std::string_view line = text::trim_unicode_whitespace(raw);
    if (line.empty() || line == "stack backtrace:") continue;
    if (line.find('/') != std::string_view::npos || line.find('\\') != std::string_view::npos ||
        line.find('@') != std::string_view::npos)
      continue;
    std::string_view candidate = line;
    std::size_t colon = line.find(':');
    // "3: orvane::run(int)" loses its number, while an unnumbered "orvane::run(int)" stays whole
    // because "orvane" before its first colon is not digits.
    if (colon != std::string_view::npos && all_digits(text::trim_unicode_whitespace(line.substr(0, colon)))) {
      candidate = text::trim_unicode_whitespace(line.substr(colon + 1));
    }
    // Drops nameless frames, raw addresses and names without a scope, such as "main".
    if (candidate.size() < 2 || candidate.starts_with("0x") || candidate.find("::") == std::string_view::npos) continue;
    bool allowed = true;
    for (char c : candidate) {
      if (!is_allowed_diagnostic_char(c)) {
        allowed = false;
        break;
      }
    }
    if (!allowed) continue;
    // Cutting by bytes cannot split a character here, as the check above let only ASCII through.
    frames.emplace_back(candidate.substr(0, kMaxFrameLength));
  }
  return frames;
}

std::vector<std::string> capture_stack_frames() { return filter_stack_frames(render_stack_trace()); }

NativeFailureDiagnostic capture_failure_diagnostic(std::string_view error_class,
                                                   const std::optional<std::source_location>& location) {
  NativeFailureDiagnostic diagnostic;
  if (location) {
    // A rejected location leaves the source fields as constructed; the class and frames are still
    // recorded.
    if (auto sanitized = sanitize_source_location(*location)) {
      diagnostic.source_file = std::move(sanitized->file);
      diagnostic.source_line = sanitized->line;
      diagnostic.source_column = sanitized->column;
    }
  }
  diagnostic.error_class = filter_error_class(error_class);
  // Captures the calling thread's stack as it stands now, so frames already unwound are absent.
  diagnostic.stack_frames = capture_stack_frames();
  return diagnostic;
}

NativeFailureDiagnostic capture_failure_diagnostic(std::string_view error_class, const std::source_location& location) {
  // The explicit optional selects the other overload; passing the plain location would call this
  // function again without end.
  return capture_failure_diagnostic(error_class, std::optional<std::source_location>(location));
}

}  // namespace orvane::reporting
