/*
 * Gives the tests real processes, sockets, mounts and files to work against instead of mocks. A
 * typical test makes a temporary home, writes a receipt into it, starts the executable through
 * run() with the environment from home_env(), then checks the captured output and the requests a
 * loopback server recorded. Objects that own a thread, a mount, a descriptor or a directory
 * release it in their destructors, so their scope must cover the program run that relies on them.
 * Setup failures mostly throw std::runtime_error, while the bind mount reports through a flag and
 * a text because it needs privileges.
 */
#include "support/test_support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "core/build_config.hpp"

extern char** environ;

namespace orvane::testing {

// Removes whatever is at the path first, because mkfifo fails when the name exists. The thread
// then offers a brief writer about every 200 ms, so a blocked reader waits roughly that long
// before it sees end of file.
PipeInPlace::PipeInPlace(stdfs::path path) : path_(std::move(path)) {
  std::error_code ignored;
  stdfs::remove(path_, ignored);
  if (::mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + path_.string());
  releaser_ = std::thread([this] {
    while (!stop_) {
      // Succeeds only while a reader has the pipe open; closing at once ends that reader's wait.
      int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      // With O_NONBLOCK the open fails at once (ENXIO) while nobody reads, which keeps this loop
      // able to notice stop_.
      if (fd >= 0) ::close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
}

// Works in three steps, each needing the one before: an own namespace, private propagation, then
// the bind. A failing step leaves mounted_ false and its reason in why_not_. The calling thread
// stays in the new namespace even after the unmount.
PrivateBindMount::PrivateBindMount(const stdfs::path& source, const stdfs::path& target) : target_(target) {
  // A namespace of this thread's own, whose mounts propagate nowhere.
  if (::unshare(CLONE_NEWNS) != 0) {
    why_not_ = std::string("unshare: ") + std::strerror(errno);
    return;
  }
  // A new namespace copies the propagation type of its mounts, so under a shared "/" the bind
  // below would still show up in the original namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    why_not_ = std::string("private mounts: ") + std::strerror(errno);
    return;
  }
  if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    why_not_ = std::string("bind mount: ") + std::strerror(errno);
    return;
  }
  mounted_ = true;
}

// Has to run on the thread that constructed the object, since the target is looked up in the
// caller's mount namespace. MNT_DETACH lets the unmount succeed even while something still uses
// the tree.
PrivateBindMount::~PrivateBindMount() {
  if (mounted_) ::umount2(target_.c_str(), MNT_DETACH);
}

// Joins the thread before removing the FIFO, so no open can hit the path afterwards. The join can
// take one sleep of the loop, about 200 ms.
PipeInPlace::~PipeInPlace() {
  stop_ = true;
  releaser_.join();
  std::error_code ignored;
  stdfs::remove(path_, ignored);
}

stdfs::path desktop_exe() { return ORVANE_DESKTOP_EXE; }
stdfs::path standin(const std::string& name) { return stdfs::path(ORVANE_STANDIN_DIR) / name; }
stdfs::path fixture(const std::string& relative) { return stdfs::path(ORVANE_TEST_FIXTURES_DIR) / relative; }

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string read_text(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

std::size_t count_in_file(const stdfs::path& path, const std::string& needle) {
  if (!stdfs::exists(path)) return 0;
  std::string text = read_text(path);
  std::size_t count = 0;
  // Moves on by one character, not by the needle's length: "aa" in "aaa" is found at 0 and 1 and
  // counts 2.
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
                std::chrono::milliseconds poll) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(poll);
  }
  // One last look after the deadline catches a condition that came true during the final sleep,
  // and means a zero timeout still asks once.
  return condition();
}

// The mode is set by a separate chmod because creation is subject to the umask. Parents created on
// the way keep the default mode.
stdfs::path make_directory(const stdfs::path& path, unsigned mode) {
  stdfs::create_directories(path);
  ::chmod(path.c_str(), mode);
  return path;
}

void write_text(const stdfs::path& path, const std::string& text, unsigned mode) {
  if (path.has_parent_path()) stdfs::create_directories(path.parent_path());
  {
    // The inner scope closes the stream, so the text is flushed before the mode changes and before
    // the caller starts a program that reads it.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  ::chmod(path.c_str(), mode);
}

TempDir::TempDir() {
  // mkdtemp replaces the X characters inside this string, so it must be a writable buffer, and
  // path_ is taken from it only after the call.
  std::string pattern = (stdfs::temp_directory_path() / "orvane-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code error;
  // Make everything writable so that restricted test trees can be removed.
  for (auto it = stdfs::recursive_directory_iterator(path_, stdfs::directory_options::skip_permission_denied, error);
       !error && it != stdfs::recursive_directory_iterator(); it.increment(error)) {
    // Runs before the iterator advances, so a directory with mode 0000 is opened up just before
    // the walk descends into it. Links are skipped because chmod would follow them and change a
    // target outside the tree.
    if (it->is_directory(error) && !it->is_symlink(error)) ::chmod(it->path().c_str(), 0700);
  }
  ::chmod(path_.c_str(), 0700);
  stdfs::remove_all(path_, error);
}

// Builds the environment and argument arrays before the fork, drains both output pipes while the
// child runs, and reaps it last. The program path goes straight to execve, so PATH is not searched
// and a relative path is resolved after the change to options.cwd.
RunResult run(const stdfs::path& program, const std::vector<std::string>& args, const RunOptions& options) {
  std::vector<std::string> env_storage;
  if (!options.clear_env) {
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry = *e;
      std::string name = entry.substr(0, entry.find('='));
      // Leaves out inherited variables that options.env names; the loop below adds back those with
      // a value. A nullopt entry is therefore simply gone from the child's environment.
      if (options.env.count(name) == 0) env_storage.push_back(entry);
    }
  }
  for (const auto& [name, value] : options.env) {
    if (value) env_storage.push_back(name + "=" + *value);
  }
  std::vector<char*> envp;
  // Pointers are taken only once env_storage is complete, since a later push_back could move the
  // strings. The same holds for argv_storage.
  for (auto& e : env_storage) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_storage{program.string()};
  argv_storage.insert(argv_storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_storage) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out_pipe[2], err_pipe[2], closed_pipe[2] = {-1, -1};
  // O_CLOEXEC closes the original pipe descriptors at exec, while the dup2 copies on 1 and 2 stay
  // open.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (options.stderr_reader_closed) {
    if (::pipe2(closed_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    ::close(closed_pipe[0]);
  }
  auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  // Setup errors in the child surface as exit statuses: 124 for a resource limit, 125 for the user
  // switch, 126 for the working directory, 127 for a failed exec. The user switch comes last
  // because the steps before it may need the original privileges, and setuid ends it because it
  // gives up the right to change groups.
  if (pid == 0) {
    ::signal(SIGPIPE, SIG_DFL);
    ::signal(SIGXFSZ, SIG_DFL);
    ::dup2(out_pipe[1], 1);
    ::dup2(options.stderr_reader_closed ? closed_pipe[1] : err_pipe[1], 2);
    int null_fd = ::open("/dev/null", O_RDONLY);
    ::dup2(null_fd, 0);
    if (options.cwd && ::chdir(options.cwd->c_str()) != 0) ::_exit(126);
    if (options.open_files_limit) {
      struct rlimit limit {
        *options.open_files_limit, *options.open_files_limit
      };
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(124);
    }
    if (options.file_size_limit) {
      struct rlimit limit {
        *options.file_size_limit, *options.file_size_limit
      };
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(124);
    }
    // Only that user's own group: none of the test's groups is kept.
    if (options.uid && (::setgroups(0, nullptr) != 0 || ::setgid(*options.uid) != 0 || ::setuid(*options.uid) != 0)) {
      ::_exit(125);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // The parent must hold no writing end, or the reads below would never reach end of file.
  if (closed_pipe[1] >= 0) ::close(closed_pipe[1]);
  RunResult result;
  struct pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_count = 2;
  char buffer[65536];
  // Both pipes are served together, because a child blocked on a full stderr pipe would never
  // finish while the parent read only stdout. The loop ends when the last writer closes, which
  // includes descendants that inherited the streams.
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got <= 0) {
        ::close(fds[i].fd);
        // poll skips negative descriptors, so a finished stream no longer wakes the loop.
        fds[i].fd = -1;
        --open_count;
      } else {
        (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(got));
      }
    }
  }
  // Reaped only after the pipes are drained; waiting first could deadlock with a child stuck on a
  // full pipe.
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  // A child killed by SIGKILL (9) yields 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

// Neither the exit status nor standard error is returned; if the shell cannot be started the
// result is empty.
std::string command_output(const std::string& command_line) {
  std::string out;
  if (FILE* pipe = ::popen(command_line.c_str(), "r")) {
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    ::pclose(pipe);
  }
  return out;
}

RunOptions home_env(const stdfs::path& home, bool reporting) {
  RunOptions options;
  options.env["HOME"] = home.string();
  // Removed explicitly, so that a value in the test runner's own environment does not reach the
  // child.
  options.env["ORVANE_FAILURE_ATTEMPT_ID"] = std::nullopt;
  if (reporting) {
    options.env["ORVANE_DISABLE_FAILURE_REPORTING"] = std::nullopt;
  } else {
    options.env["ORVANE_DISABLE_FAILURE_REPORTING"] = "1";
  }
  return options;
}

// The mutex guards the request list and both handlers, which the server's threads use while the
// test reads or replaces them.
struct TlsServer::Impl {
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<RecordedRequest> requests;
  Handler handler;
  ResponseHandler response_handler;
};

TlsServer::TlsServer(int port, bool untrusted) : impl_(std::make_unique<Impl>()) {
  std::string prefix = untrusted ? "tls/untrusted-server" : "tls/test-server";
  impl_->server =
      std::make_unique<httplib::SSLServer>(fixture(prefix + ".pem").c_str(), fixture(prefix + ".key").c_str());
  if (!impl_->server->is_valid()) throw std::runtime_error("TLS server could not load its certificate");
  // Copies the handlers under the lock but calls them outside it, so a stalling handler does not
  // block requests() or a handler change. The request is recorded after the handler returns, so a
  // waiter that sees it knows the handler has run. With no handler set the answer is an empty 204.
  auto record = [this](const httplib::Request& request, httplib::Response& response) {
    RecordedRequest recorded{request.method, request.path, request.get_header_value("Content-Type"), request.body};
    int status = 204;
    std::string body;
    Handler handler;
    ResponseHandler response_handler;
    {
      std::lock_guard lock(impl_->mutex);
      handler = impl_->handler;
      response_handler = impl_->response_handler;
    }
    if (response_handler) {
      response_handler(recorded, response);
    } else {
      if (handler) handler(recorded, status, body);
      response.status = status;
      if (!body.empty()) response.set_content(body, "application/octet-stream");
    }
    {
      std::lock_guard lock(impl_->mutex);
      impl_->requests.push_back(std::move(recorded));
    }
    impl_->changed.notify_all();
  };
  impl_->server->Get(".*", record);
  impl_->server->Post(".*", record);
  if (port == 0) {
    port_ = impl_->server->bind_to_any_port("127.0.0.1");
  } else if (impl_->server->bind_to_port("127.0.0.1", port)) {
    port_ = port;
  }
  // Covers both branches: a failed fixed-port bind leaves port_ at 0, and a failed free-port bind
  // gives a negative number.
  if (port_ <= 0) throw std::runtime_error("TLS server could not bind");
  // listen_after_bind blocks until the server stops, hence the thread; the constructor returns
  // only once the server reports that it is running.
  impl_->thread = std::thread([this] { impl_->server->listen_after_bind(); });
  while (!impl_->server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// stop() makes the listening call return so the join can finish, and both must happen before impl_
// is destroyed, as the thread uses it.
TlsServer::~TlsServer() {
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string TlsServer::origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

void TlsServer::set_handler(Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->handler = std::move(handler);
}

// Replaces any handler given to set_handler and has no effect while a response handler is set.
// Paths must match exactly.
void TlsServer::serve(std::map<std::string, std::string> bodies) {
  set_handler([bodies = std::move(bodies)](const RecordedRequest& request, int& status, std::string& out) {
    auto found = bodies.find(request.path);
    status = found == bodies.end() ? 404 : 200;
    if (found != bodies.end()) out = found->second;
  });
}

void TlsServer::set_response_handler(ResponseHandler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->response_handler = std::move(handler);
}

// Returns a copy, so requests arriving later do not change what the caller holds.
std::vector<RecordedRequest> TlsServer::requests() {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

bool TlsServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  // The predicate is checked before waiting, so requests that arrived earlier count. The result is
  // false if the time runs out first.
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->requests.size() >= count; });
}

SilentListener::SilentListener(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The test servers listen with SO_REUSEPORT; their closed connections only give way to the same.
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A server of an earlier test may still be releasing the port.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Retries every 20 ms, whatever the bind error, and throws after about five seconds.
  while (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error(std::string("silent listener could not bind: ") + std::strerror(errno));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The kernel completes TCP connections into this backlog without an accept, so a client connects
  // and then waits for a TLS answer that does not come.
  if (::listen(fd_, 16) != 0) throw std::runtime_error("silent listener could not listen");
}

SilentListener::~SilentListener() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<int> report_port() {
  std::string origin(build::kReportOrigin);
  const std::string prefix = "https://127.0.0.1:";
  if (origin.rfind(prefix, 0) != 0) return std::nullopt;
  return std::stoi(origin.substr(prefix.size()));
}

std::string receipt_json(const stdfs::path& home, const stdfs::path& cli,
                         const std::map<std::string, std::string>& overrides) {
  stdfs::path root = home / ".local" / "share" / "orvane";
  nlohmann::ordered_json receipt;
  receipt["schemaVersion"] = 1;
  receipt["owner"] = "native";
  receipt["bundleId"] = "com.orvane.desktop";
  receipt["desktopVersion"] = std::string(build::kVersion);
  receipt["cliVersion"] = "1.4.0";
  receipt["platform"] = "linux";
  receipt["arch"] = "x86_64";
  receipt["channel"] = "stable";
  receipt["installRoot"] = root.string();
  receipt["executablePath"] = desktop_exe().string();
  receipt["bootstrapperPath"] = desktop_exe().string();
  receipt["cliPath"] = cli.string();
  receipt["artifactSha256"] = std::string(64, 'a');
  receipt["signingKeyId"] = std::string(build::kReleaseSigningKeyId);
  receipt["osSigningIdentity"] = nullptr;
  receipt["onboardingSessionId"] = nullptr;
  // The explicit array() keeps the list an array although it holds a single object.
  receipt["installedEntries"] = nlohmann::ordered_json::array(
      {{{"path", root.string()}, {"kind", "directory"}, {"sha256", nullptr}, {"linkTarget", nullptr}}});
  receipt["retainedVersions"] =
      nlohmann::ordered_json::array({{{"version", std::string(build::kVersion)},
                                      {"path", (root / "releases" / std::string(build::kVersion)).string()},
                                      {"sha256", std::string(64, 'a')}}});
  receipt["updateState"] = "idle";
  receipt["installedAt"] = "2026-12-01T10:00:00Z";
  // Values are parsed as JSON, so a string override carries its own quotes, as in "\"idle\"", and
  // malformed text throws. A key not yet in the receipt is appended at the end.
  for (const auto& [key, raw] : overrides) {
    if (raw == "<absent>") {
      receipt.erase(key);
    } else {
      receipt[key] = nlohmann::ordered_json::parse(raw);
    }
  }
  return receipt.dump(2) + "\n";
}

// Overwrites an earlier receipt of the same home, and leaves it readable and writable by its owner
// only.
stdfs::path install_receipt(const stdfs::path& home, const std::string& json) {
  stdfs::path path = home / ".local" / "share" / "orvane" / "install-receipt.json";
  write_text(path, json, 0600);
  return path;
}

}  // namespace orvane::testing
