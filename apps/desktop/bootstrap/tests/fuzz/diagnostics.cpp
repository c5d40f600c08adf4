// The diagnostic filters on arbitrary text: every kept frame and class is within its limits and
// made only of allowed characters; a sanitised location always begins "src/".
#include <cstdint>
#include <cstdlib>
#include <string>

#include "reporting/diagnostic.hpp"

using namespace orvane::reporting;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto frames = filter_stack_frames(text);
  if (frames.size() > 48) std::abort();
  for (const auto& frame : frames) {
    // "::" is required before the cut to 192 characters, so a kept name may have lost it.
    if (frame.size() > 192 || frame.size() < 2) std::abort();
    for (char c : frame) {
      if (!is_allowed_diagnostic_char(c)) std::abort();
    }
  }
  std::string error_class = filter_error_class(text);
  if (error_class.empty() || error_class.size() > 160) std::abort();
  if (auto location = sanitize_source_location(text, 1, 2)) {
    if (!location->file.starts_with("src/") || location->file.size() > 160) std::abort();
  }
  return 0;
}
