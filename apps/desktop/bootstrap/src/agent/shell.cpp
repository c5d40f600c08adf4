#include "agent/shell.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "agent/approval.hpp"
#include "agent/display.hpp"
#include "agent/system.hpp"
#include "base/fs.hpp"
#include "base/process.hpp"

namespace orvane::agent {

namespace {

std::string error_now() { return system_error_text(fs::last_error()); }

// Keeps a started command's group registered until it is reaped; declared before the child, so
// that a child reaped by its own destructor is also deregistered after that.
class Registration {
 public:
  explicit Registration(RunningCommands& running) : running_(running) {}
  ~Registration() { end(); }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

  // Registers the group, or kills it at once when the application is ending.
  void begin(pid_t group) {
    group_ = group;
    if (!running_.add(group)) process::kill_group(group);
  }
  void end() {
    if (group_ > 0) running_.remove(group_);
    group_ = 0;
  }
  // Reaps the ended leader and deregisters its group in one step (see RunningCommands::remove).
  fs::IoResult<process::ExitStatus> end(process::Child& child) {
    fs::IoResult<process::ExitStatus> status = std::make_error_code(std::errc::no_child_process);
    running_.remove(group_, [&] { status = child.wait(); });
    group_ = 0;
    return status;
  }

 private:
  RunningCommands& running_;
  pid_t group_ = 0;
};

}  // namespace

Outcome run_command(OperationContext& context, const std::filesystem::path& folder, std::string_view command,
                    const std::filesystem::path& spool_path) {
  if (command.empty() || command.size() > kMaxCommandBytes || has_hidden_character(command)) {
    return Outcome::failure("Invalid command length or hidden characters");
  }
  std::string text = "Working folder: " + display_escape_path(folder) +
                     "\nThis command can access files and applications outside this folder. Its output will be "
                     "sent to your hosted chat.\n\n";
  text.append(command);
  auto message = approval_message(text);
  if (!message) return Outcome::failure(message.error().text);
  if (!ask_approval(context, kCommandTitle, *message)) return Outcome::output(std::string(kCommandDenied));
  return execute_command(folder, command, spool_path, context.state.running_commands());
}

Outcome execute_command(const std::filesystem::path& folder, std::string_view command,
                        const std::filesystem::path& spool_path, RunningCommands& running) {
  fs::UniqueFd spool(::open(spool_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!spool) return Outcome::failure(error_now());
  if (::fchmod(spool.get(), 0600) != 0) return Outcome::failure(error_now());
  fs::UniqueFd out(::fcntl(spool.get(), F_DUPFD_CLOEXEC, 3));
  if (!out) return Outcome::failure(error_now());
  fs::UniqueFd err(::fcntl(spool.get(), F_DUPFD_CLOEXEC, 3));
  if (!err) return Outcome::failure(error_now());

  process::SpawnOptions options;
  options.program = "/bin/sh";
  options.arguments = {"-c", std::string(command)};
  options.working_directory = folder.native();
  options.stdin_mode = process::Stdio::Null;
  options.stdout_mode = process::Stdio::Descriptor;
  options.stdout_fd = out.get();
  options.stderr_mode = process::Stdio::Descriptor;
  options.stderr_fd = err.get();
  options.new_process_group = true;
  Registration registration(running);
  process::Child child;
  if (auto error = process::Child::spawn(options, child)) return Outcome::failure(system_error_text(error));
  registration.begin(child.pid());
  out.reset();
  err.reset();

  // The shell is only waited for here; it is reaped once its group has been stopped. Until then
  // the unreaped shell holds its pid, so the group id names this command's group and no other.
  auto start = std::chrono::steady_clock::now();
  std::string limit;
  while (true) {
    auto ended = child.has_ended(false);
    if (!ended) return Outcome::failure(system_error_text(ended.error()));
    if (*ended) break;
    auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    struct stat info;
    if (::fstat(spool.get(), &info) != 0) return Outcome::failure(error_now());
    auto size = static_cast<std::size_t>(info.st_size);
    if (elapsed < kCommandTimeLimit && size < kMaxSpoolBytes) {
      std::this_thread::sleep_for(kCommandCheckInterval);
      continue;
    }
    limit = elapsed >= kCommandTimeLimit ? "command timed out" : "command output limit reached";
    limit += "; inspect partial effects before retrying";
    break;
  }
  // At a limit the whole group is stopped, the shell with it. When the shell ended by itself,
  // whatever it left running in its group (a `job &`) is stopped the same way: its output would
  // reach nobody, and it would keep the removed spool growing. Children that left the group are
  // not reached.
  process::kill_group(child.pid());
  if (!limit.empty()) (void)child.has_ended(true);
  auto reaped = registration.end(child);
  if (limit.empty() && !reaped) return Outcome::failure(system_error_text(reaped.error()));
  std::string status = limit.empty() ? reaped->to_string() : limit;

  if (::lseek(spool.get(), 0, SEEK_SET) < 0) return Outcome::failure(error_now());
  // At most kMaxCommandOutputBytes: read_all takes up to one byte past its limit.
  auto bytes = fs::read_all(spool.get(), kMaxCommandOutputBytes - 1);
  if (!bytes) return Outcome::failure(system_error_text(bytes.error()));
  if (::unlink(spool_path.c_str()) != 0 && errno != ENOENT) return Outcome::failure(error_now());
  return Outcome::output(utf8_lossy(*bytes) + "\n[" + status + "; output limited to 12KB]");
}

}  // namespace orvane::agent
