#pragma once
// Shared helpers of the test suites: temporary directories, running the real executable,
// loopback HTTPS servers and install fixtures.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
struct Response;
}

namespace orvane::testing {

namespace stdfs = std::filesystem;

stdfs::path desktop_exe();
stdfs::path standin(const std::string& name);
stdfs::path fixture(const std::string& relative);

std::string read_text(const stdfs::path& path);
void write_text(const stdfs::path& path, const std::string& text, unsigned mode = 0644);
// Makes the directory `path` (and its parents) and gives it `mode`; returns `path`.
stdfs::path make_directory(const stdfs::path& path, unsigned mode);

// How often `needle` stands in the file's text (overlapping places count); 0 without the file.
std::size_t count_in_file(const stdfs::path& path, const std::string& needle);

// Asks `condition` every `poll` until it holds or `timeout` has passed; whether it held.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
                std::chrono::milliseconds poll = std::chrono::milliseconds(50));

// A mkdtemp directory removed (made writable first) when the owner goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const stdfs::path& path() const { return path_; }
  stdfs::path operator/(const std::string& relative) const { return path_ / relative; }

 private:
  stdfs::path path_;
};

struct RunResult {
  int status = -1;  // exit status, or 128+signal
  std::string out;  // standard output
  std::string err;  // standard error
  std::chrono::milliseconds elapsed{0};
};

struct RunOptions {
  std::map<std::string, std::optional<std::string>> env;  // a value sets, nullopt removes
  bool clear_env = false;                                 // start from an empty environment (then only `env`)
  std::optional<stdfs::path> cwd;
  std::optional<unsigned> uid;  // run as this user id and group id, no other group (tests run as root)
  std::optional<unsigned long> open_files_limit;  // RLIMIT_NOFILE of the child, soft and hard
  std::optional<unsigned long> file_size_limit;   // RLIMIT_FSIZE of the child in bytes, soft and hard
  bool stderr_reader_closed = false;              // standard error a pipe whose reading end is closed
};

// Runs a program to its end, capturing both output streams. The child starts with the default
// dispositions of the signals that failed writes raise, as from a shell.
RunResult run(const stdfs::path& program, const std::vector<std::string>& args, const RunOptions& options = {});

// The standard output of a shell command line (for desktop tools such as wmctrl and xdotool).
std::string command_output(const std::string& command_line);

// The environment a test run of orvane-desktop gets: HOME set, reporting off unless asked for.
RunOptions home_env(const stdfs::path& home, bool reporting = false);

// A loopback HTTPS server (test CA certificate) recording every request.
struct RecordedRequest {
  std::string method;
  std::string path;
  std::string content_type;
  std::string body;
};

class TlsServer {
 public:
  using Handler = std::function<void(const RecordedRequest&, int& status, std::string& body)>;
  // port 0 picks a free one. `untrusted` serves a certificate the test build does not trust.
  explicit TlsServer(int port = 0, bool untrusted = false);
  ~TlsServer();
  int port() const { return port_; }
  std::string origin() const;
  void set_handler(Handler handler);
  // Answers a request for one of these paths with its body, any other with 404.
  void serve(std::map<std::string, std::string> bodies);
  // Full control of the answer (headers, streamed or stalled bodies); takes precedence over set_handler.
  using ResponseHandler = std::function<void(const RecordedRequest&, httplib::Response&)>;
  void set_response_handler(ResponseHandler handler);
  std::vector<RecordedRequest> requests();
  // Waits until at least `count` requests arrived or the time is up.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

// A TCP listener on loopback that never accepts: connections hang in the handshake.
class SilentListener {
 public:
  explicit SilentListener(int port);
  ~SilentListener();

 private:
  int fd_ = -1;
};

// A FIFO put in place of `path` (whatever was there is removed). A reader that blocks on it is
// released by a writer that opens and closes it at once, so a program that waits on the pipe sees
// an empty file instead of hanging the test; the FIFO is removed when the owner goes.
class PipeInPlace {
 public:
  explicit PipeInPlace(stdfs::path path);
  ~PipeInPlace();
  PipeInPlace(const PipeInPlace&) = delete;
  PipeInPlace& operator=(const PipeInPlace&) = delete;

 private:
  stdfs::path path_;
  std::atomic<bool> stop_{false};
  std::thread releaser_;
};

// `source` bind-mounted on the directory `target` in a mount namespace of this thread's own (and of
// the programs it starts), so that nothing outside the test sees it; unmounted when the owner goes.
// Without the privilege to mount, `mounted()` is false and the test is skipped.
class PrivateBindMount {
 public:
  PrivateBindMount(const stdfs::path& source, const stdfs::path& target);
  ~PrivateBindMount();
  PrivateBindMount(const PrivateBindMount&) = delete;
  PrivateBindMount& operator=(const PrivateBindMount&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& why_not() const { return why_not_; }

 private:
  stdfs::path target_;
  bool mounted_ = false;
  std::string why_not_;
};

// The port of the build's report origin when it is a loopback origin; else nothing.
std::optional<int> report_port();

// A valid install receipt for `home`, naming the real executable; `cli` is the companion tool.
std::string receipt_json(const stdfs::path& home, const stdfs::path& cli,
                         const std::map<std::string, std::string>& overrides = {});
// Writes the receipt at the expected path (directories created).
stdfs::path install_receipt(const stdfs::path& home, const std::string& json);

}  // namespace orvane::testing
