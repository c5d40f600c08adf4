/*
 * Starts programs through posix_spawn and follows each one by pid until its exit status has been
 * collected. Child::spawn turns the options into file actions, signal settings, argv and
 * environment, then hands the pid and any pipe end to a Child. Whichever call reaps the process
 * stores the result in status_; from then on the waiting calls answer from it and kill sends
 * nothing. A Child with neither a stored status nor a positive pid has no process to ask about.
 */
#include "base/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace orvane::process {

namespace {

// The "=" check stops prefix matches: for the name "PATH", "PATH=/bin" matches, but "PATHS=x" does
// not because entry[4] is "S".
bool environment_name_is(const char* entry, const std::string& name) {
  return std::strncmp(entry, name.c_str(), name.size()) == 0 && entry[name.size()] == '=';
}

// Inherited entries named in either list are dropped before the new values are appended, so a
// replaced variable does not appear twice. A name in both lists ends up set.
std::vector<std::string> edited_environment(const SpawnOptions& options) {
  std::vector<std::string> result;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    bool drop = false;
    for (const auto& name : options.unset_environment) drop = drop || environment_name_is(*entry, name);
    for (const auto& [name, value] : options.set_environment) drop = drop || environment_name_is(*entry, name);
    if (!drop) result.emplace_back(*entry);
  }
  for (const auto& [name, value] : options.set_environment) result.push_back(name + "=" + value);
  return result;
}

}  // namespace

std::string ExitStatus::to_string() const {
  if (exited) return "exit status: " + std::to_string(code);
  std::string text = "signal: " + std::to_string(signal);
  // sigabbrev_np gives the name without its prefix, and null for a number it does not know: 9
  // becomes "signal: 9 (SIGKILL)".
  if (const char* name = sigabbrev_np(signal)) text += std::string(" (SIG") + name + ")";
  if (core_dumped) text += " (core dumped)";
  return text;
}

ExitStatus ExitStatus::from_wait_status(int status) {
  ExitStatus result;
  if (WIFEXITED(status)) {
    result.exited = true;
    result.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
    result.core_dumped = WCOREDUMP(status);
  }
  return result;
}

// The source's pid becomes -1, so its destructor does not kill the process that now belongs to
// this object.
Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      group_leader_(other.group_leader_),
      status_(std::move(other.status_)),
      stdout_(std::move(other.stdout_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    kill_and_reap();
    pid_ = std::exchange(other.pid_, -1);
    group_leader_ = other.group_leader_;
    status_ = std::move(other.status_);
    stdout_ = std::move(other.stdout_);
  }
  return *this;
}

Child::~Child() { kill_and_reap(); }

std::error_code Child::spawn(const SpawnOptions& options, Child& out) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);

  int pipe_fds[2] = {-1, -1};
  auto cleanup = [&] {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  };

  if (options.stdin_mode == Stdio::Null) posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (options.stdout_mode == Stdio::Null) posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (options.stderr_mode == Stdio::Null) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (options.stdout_mode == Stdio::Descriptor) posix_spawn_file_actions_adddup2(&actions, options.stdout_fd, 1);
  if (options.stderr_mode == Stdio::Descriptor) posix_spawn_file_actions_adddup2(&actions, options.stderr_fd, 2);
  if (options.stdout_mode == Stdio::Pipe) {
    // Close-on-exec keeps both original ends out of the new program; the dup2 copy on descriptor 1
    // does not carry the flag and stays open.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
      cleanup();
      return fs::last_error();
    }
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  }
  // The directory change happens before the exec, so a relative program path is resolved against
  // the new directory.
  if (options.working_directory) posix_spawn_file_actions_addchdir_np(&actions, options.working_directory->c_str());

  // Blocked and ignored signals survive an exec. The child therefore starts with an empty mask and
  // these four signals at their default action, whatever this process has set.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t empty_mask;
  sigemptyset(&empty_mask);
  posix_spawnattr_setsigmask(&attributes, &empty_mask);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGXFSZ);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  if (options.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 makes the child's own pid its group id, which is what lets kill() address the group
    // as -pid_.
    posix_spawnattr_setpgroup(&attributes, 0);
  }
  posix_spawnattr_setflags(&attributes, flags);

  std::vector<std::string> argument_storage;
  argument_storage.push_back(options.program);
  argument_storage.insert(argument_storage.end(), options.arguments.begin(), options.arguments.end());
  std::vector<char*> argv;
  // These pointers refer into argument_storage, so it must be complete before they are taken and
  // must outlive the posix_spawn call.
  for (auto& argument : argument_storage) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment_storage = edited_environment(options);
  std::vector<char*> envp;
  for (auto& entry : environment_storage) envp.push_back(entry.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, options.program.c_str(), &actions, &attributes, argv.data(), envp.data());
  cleanup();
  // While this process held the write end, a reader of the pipe would never see end of file.
  if (pipe_fds[1] >= 0) ::close(pipe_fds[1]);
  // posix_spawn returns its error number instead of setting errno.
  if (rc != 0) {
    if (pipe_fds[0] >= 0) ::close(pipe_fds[0]);
    return std::error_code(rc, std::generic_category());
  }
  // Only a successful start replaces the child `out` held before; after a failure `out` is
  // unchanged.
  out.kill_and_reap();
  out.pid_ = pid;
  out.group_leader_ = options.new_process_group;
  out.status_.reset();
  out.stdout_.reset(pipe_fds[0]);
  return {};
}

std::optional<ExitStatus> Child::try_wait() {
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  int status = 0;
  // An error here, EINTR included, looks the same as a running child; poll() tells them apart.
  pid_t rc = ::waitpid(pid_, &status, WNOHANG);
  if (rc == pid_) {
    status_ = ExitStatus::from_wait_status(status);
    return status_;
  }
  return std::nullopt;
}

fs::IoResult<std::optional<ExitStatus>> Child::poll() {
  if (status_) return status_;
  if (pid_ <= 0) return std::make_error_code(std::errc::no_child_process);
  int status = 0;
  pid_t rc;
  do {
    rc = ::waitpid(pid_, &status, WNOHANG);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return fs::last_error();
  // A return of 0 means the child is still running, so status_ stays empty and the result is a
  // success holding nothing.
  if (rc == pid_) status_ = ExitStatus::from_wait_status(status);
  return status_;
}

fs::IoResult<ExitStatus> Child::wait() {
  if (status_) return *status_;
  if (pid_ <= 0) return std::make_error_code(std::errc::no_child_process);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) return fs::last_error();
  }
  status_ = ExitStatus::from_wait_status(status);
  return *status_;
}

fs::IoResult<bool> Child::has_ended(bool block) {
  if (status_) return true;
  if (pid_ <= 0) return std::make_error_code(std::errc::no_child_process);
  int options = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
  // With WNOHANG, waitid also succeeds when nothing has ended. The zeroed si_pid then differs from
  // pid_, giving false.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, options) != 0) {
    if (errno != EINTR) return fs::last_error();
  }
  return info.si_pid == pid_;
}

std::optional<ExitStatus> Child::wait_within(std::chrono::steady_clock::duration budget,
                                             std::chrono::steady_clock::duration interval) {
  auto deadline = std::chrono::steady_clock::now() + budget;
  while (true) {
    auto status = poll();
    if (!status) return std::nullopt;
    if (*status) return *status;
    // The deadline is checked after the poll, so a zero budget still asks once. The sleep is not
    // shortened: a 100 ms budget with a 30 ms interval gives up at about 120 ms.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(interval);
  }
}

void Child::kill() {
  // Once reaped, the pid may belong to an unrelated process, so it must not be signalled.
  if (pid_ <= 0 || status_) return;
  if (group_leader_) {
    ::kill(-pid_, SIGKILL);
  } else {
    ::kill(pid_, SIGKILL);
  }
}

// Forgets the pid but keeps status_, so the waiting calls can still report how the child ended.
void Child::kill_and_reap() {
  if (pid_ <= 0) return;
  if (!status_) {
    kill();
    (void)wait();
  }
  pid_ = -1;
}

// `group` must be greater than 1: kill(2) takes 0 as the caller's own group and -1 as every
// process it may signal.
void kill_group(pid_t group) {
  ::kill(-group, SIGKILL);
  ::kill(group, SIGKILL);
}

fs::IoResult<ExitStatus> run_to_end(const SpawnOptions& options) {
  Child child;
  if (auto error = Child::spawn(options, child)) return error;
  return child.wait();
}

}  // namespace orvane::process
