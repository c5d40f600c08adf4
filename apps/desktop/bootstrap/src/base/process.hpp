#pragma once
// Child processes: started directly (no shell) with an edited environment, owned by one object
// that always reaps what it started.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/fs.hpp"

namespace orvane::process {

// Descriptor: the stream goes to the descriptor given beside it (stdout_fd / stderr_fd).
enum class Stdio { Inherit, Pipe, Null, Descriptor };

struct SpawnOptions {
  std::string program;                 // path of the executable, run directly
  std::vector<std::string> arguments;  // after the program name
  std::vector<std::string> unset_environment;
  std::vector<std::pair<std::string, std::string>> set_environment;
  Stdio stdin_mode = Stdio::Inherit;
  Stdio stdout_mode = Stdio::Inherit;
  Stdio stderr_mode = Stdio::Inherit;
  int stdout_fd = -1;  // with Stdio::Descriptor
  int stderr_fd = -1;  // with Stdio::Descriptor
  bool new_process_group = false;
  std::optional<std::string> working_directory;
};

struct ExitStatus {
  bool exited = false;  // ended by exit(); else by a signal
  int code = 0;         // exit code when exited
  int signal = 0;       // signal number when not exited
  bool core_dumped = false;

  bool success() const { return exited && code == 0; }
  // "exit status: N", or "signal: N (SIGNAME)", followed by " (core dumped)" when a core was written.
  std::string to_string() const;
  static ExitStatus from_wait_status(int status);
};

class Child {
 public:
  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // A child still running is killed and reaped.
  ~Child();

  static std::error_code spawn(const SpawnOptions& options, Child& out);

  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0; }
  // The read end of the child's standard output when it was a pipe.
  fs::UniqueFd& stdout_pipe() { return stdout_; }

  // The status once the child has ended (remembered after the first reap); nothing while it runs.
  std::optional<ExitStatus> try_wait();
  // The same, reporting a failure of the query itself (nothing while the child runs).
  fs::IoResult<std::optional<ExitStatus>> poll();
  fs::IoResult<ExitStatus> wait();
  // Whether the child has ended, leaving it unreaped: until a reap (poll, wait) its pid, and its
  // group id when it leads a group, cannot be given to another process. `block` waits for the end.
  // True after a reap too; a failure of the query itself as the error.
  fs::IoResult<bool> has_ended(bool block);
  // Asks every `interval`, without blocking, whether the child has ended: its status once it has;
  // nothing when `budget` has passed or the query itself failed (the child is then the caller's to kill).
  std::optional<ExitStatus> wait_within(std::chrono::steady_clock::duration budget,
                                        std::chrono::steady_clock::duration interval);
  // SIGKILL to the child (its process group when it leads one); no-op once reaped.
  void kill();
  void kill_and_reap();

 private:
  pid_t pid_ = -1;
  bool group_leader_ = false;
  std::optional<ExitStatus> status_;
  fs::UniqueFd stdout_;
};

// SIGKILL to the process group `group` and to its leader, which may have left the group.
void kill_group(pid_t group);

// Runs a child to its end with inherited streams: the status, or the start/wait error.
fs::IoResult<ExitStatus> run_to_end(const SpawnOptions& options);

}  // namespace orvane::process
