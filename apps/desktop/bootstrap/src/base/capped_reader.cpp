/*
 * Runs one detached thread per pipe, which reads up to the cap, closes the pipe and publishes the
 * outcome under a mutex. The thread and the CappedReader share ownership of that state, so either
 * may go first. wait_for sleeps on the condition variable until the outcome is set or the time is
 * up.
 */
#include "base/capped_reader.hpp"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/panic.hpp"

namespace orvane::process {

struct CappedReader::Shared {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<Outcome> outcome;
};

std::optional<CappedReader> CappedReader::start(fs::UniqueFd pipe, std::size_t cap) {
  auto shared = std::make_shared<Shared>();
  try {
    std::thread reader([shared, fd = std::make_shared<fs::UniqueFd>(std::move(pipe)), cap] {
      run_guarded([&] {
        // read_all stops after limit+1 bytes; ask for cap-1 so that at most `cap` are taken.
        Outcome outcome = cap == 0 ? Outcome(std::string()) : fs::read_all(fd->get(), cap - 1);
        // Closed before publishing, so a caller that sees the outcome knows this read end is gone.
        fd->reset();
        {
          std::lock_guard lock(shared->mutex);
          shared->outcome = std::move(outcome);
        }
        shared->ready.notify_all();
      });
    });
    reader.detach();
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  return CappedReader(std::move(shared));
}

std::optional<CappedReader::Outcome> CappedReader::wait_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(shared_->mutex);
  if (!shared_->ready.wait_for(lock, timeout, [&] { return shared_->outcome.has_value(); })) return std::nullopt;
  // Returns a copy, so a later call gets the same outcome again.
  return shared_->outcome;
}

}  // namespace orvane::process
