#pragma once
// Reads a child's output pipe on a thread of its own, taking at most a fixed number of bytes, and
// hands the bytes (or the read error) over once. The thread ends by itself at end of file or at the
// cap, even after its caller has stopped waiting.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "base/fs.hpp"

namespace orvane::process {

class CappedReader {
 public:
  // The bytes read (at most the cap), or the read error.
  using Outcome = fs::IoResult<std::string>;

  // Starts the reader; nothing when its thread cannot be started.
  static std::optional<CappedReader> start(fs::UniqueFd pipe, std::size_t cap);

  // The outcome once it is there, waiting at most `timeout`; nothing when it did not come in time.
  std::optional<Outcome> wait_for(std::chrono::milliseconds timeout);

 private:
  struct Shared;
  explicit CappedReader(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

}  // namespace orvane::process
