// Local-tool receipts: replays per second of a finished call, the cost of a fresh read_file of a
// 12 KB file through agent::execute_local_tool (dialogs answered at once), beside a plain `cat` of
// the same file and one fsync of a small file on the same disk. Rounds are interleaved; medians
// and minimums are printed.
//
//   bench_local_tool_replay [directory on the disk to measure]   (default: $TMPDIR or /tmp)

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "agent/blocking_pool.hpp"
#include "agent/command.hpp"
#include "agent/platform.hpp"
#include "agent/state.hpp"
#include "base/fs.hpp"
#include "base/process.hpp"

namespace {

namespace agent = orvane::agent;
namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Used both for the machine state and for the window's URL, so the calling page lies on the origin
// the state was created for.
constexpr const char* kOrigin = "https://tovin.bench";
constexpr const char* kSession = "00000000-0000-4000-8000-000000000000";

class BenchWindow final : public agent::CallingWindow {
 public:
  std::string label() const override { return "agent"; }
  agent::TextResult<std::string> current_url() const override { return std::string(kOrigin) + "/dashboard/agents"; }
};

// An application without a user interface: message dialogs are answered Yes and the folder picker
// returns the prepared folder at once, so no waiting for a person enters the timings.
class BenchApp final : public agent::Application {
 public:
  BenchApp(stdfs::path data, stdfs::path folder) : data_(std::move(data)), folder_(std::move(folder)), state_(kOrigin) {
    // main dereferences current_account() without a test, so an account has to be set before any
    // call.
    state_.set_account("bench-user");
  }
  agent::TextResult<stdfs::path> local_data_dir() const override { return data_; }
  agent::DialogAnswer show_message(const agent::MessageDialog&) override { return agent::DialogAnswer::Yes; }
  std::optional<agent::PickedFolder> pick_folder(const std::string&) override {
    return agent::PickedFolder{agent::PickedFolder::Form::Path, folder_.string()};
  }
  agent::LocalMachineState* local_machine_state() override { return &state_; }
  agent::BlockingPool& blocking_pool() override { return pool_; }
  agent::LocalMachineState& state() { return state_; }

 private:
  stdfs::path data_;
  stdfs::path folder_;
  agent::LocalMachineState state_;
  // Declared last and therefore destroyed first, while the state and the paths still exist.
  agent::ThreadPool pool_;
};

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Collects the timings of one operation. Both print and median index into the samples, so at least
// one is needed.
struct Series {
  const char* name;
  std::vector<double> samples;  // microseconds per operation
  void print() {
    std::sort(samples.begin(), samples.end());
    // With an even count this is the upper of the two middle values: 360 samples give index 180
    // after sorting.
    double median = samples[samples.size() / 2];
    std::printf("%-46s median %10.1f us   min %10.1f us   (%zu samples)\n", name, median, samples.front(),
                samples.size());
  }
  double median() const {
    // Sorts a copy because the method is const; the result is the same before and after print has
    // reordered the samples.
    auto copy = samples;
    std::sort(copy.begin(), copy.end());
    return copy[copy.size() / 2];
  }
};

// The call id decides what is measured: an id that has already finished is replayed, while a new
// one makes the file be read.
agent::LocalToolRequest read_request(const std::string& call) {
  return agent::LocalToolRequest{kSession, call, agent::LocalOperation{agent::LocalOperation::ReadFile{"twelve.txt"}}};
}

// The same request as read_request, but as the JSON text a page would send. The id is pasted in
// without escaping, so it must not contain quotes or backslashes.
std::string arguments(const std::string& call) {
  return std::string("{\"request\":{\"sessionId\":\"") + kSession + "\",\"toolCallId\":\"" + call +
         "\",\"input\":{\"action\":\"read_file\",\"path\":\"twelve.txt\"}}}";
}

}  // namespace

int main(int argc, char** argv) {
  stdfs::path base = argc > 1 ? stdfs::path(argv[1]) : stdfs::path(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp");
  // mkdtemp overwrites the six X characters in place, so afterwards this string is the path of the
  // new directory.
  std::string pattern = (base / "orvane-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  stdfs::path root = pattern;
  stdfs::create_directories(root / "chat");
  std::string content;
  while (content.size() < 12 * 1024) content += "twelve kilobytes of text, line by line.\n";
  // The 40-byte line is appended 308 times, giving 12320 bytes, and is then cut to exactly 12288.
  content.resize(12 * 1024);
  {
    // The inner scope closes the file before the first call reads it.
    orvane::fs::UniqueFd fd(::open((root / "chat" / "twelve.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
    (void)orvane::fs::write_all(fd.get(), content);
  }

  BenchApp app(root / "data", root / "chat");
  auto account = *app.state().current_account();
  BenchWindow window;

  // The finished call that is replayed, and the chat's folder picked once.
  if (!agent::execute_local_tool(app, read_request("replayed"), account)) {
    std::fprintf(stderr, "the first call failed\n");
    return 1;
  }

  Series replay{"replay, execute_local_tool", {}};
  Series replay_command{"replay, desktop_local_tool (pool round trip)", {}};
  Series fresh{"fresh read_file 12 KB, execute_local_tool", {}};
  Series cat{"cat of the same file (spawn + wait)", {}};
  Series fsync{"fsync of a small file (write 100 B + fsync)", {}};

  // Nine rounds give 2700 direct replays, 900 replays through the pool and 360 samples of each
  // remaining kind.
  const int rounds = 9;
  int fresh_id = 0;
  for (int round = 0; round < rounds; ++round) {
    for (int i = 0; i < 300; ++i) {
      auto start = Clock::now();
      auto result = agent::execute_local_tool(app, read_request("replayed"), account);
      replay.samples.push_back(micros(Clock::now() - start));
      // Results are checked after the clock has been read, so the check is not part of the sample.
      if (!result) return 1;
    }
    for (int i = 0; i < 100; ++i) {
      std::promise<agent::CommandReply> answered;
      auto future = answered.get_future();
      auto start = Clock::now();
      agent::desktop_local_tool(window, app, arguments("replayed"),
                                [&](agent::CommandReply reply) { answered.set_value(std::move(reply)); });
      // Blocks until the callback has delivered its reply, so the sample includes queueing, the
      // work itself and the hand-back.
      auto reply = future.get();
      replay_command.samples.push_back(micros(Clock::now() - start));
      if (!reply.resolved) return 1;
    }
    for (int i = 0; i < 40; ++i) {
      auto start = Clock::now();
      // The counter runs on across rounds, from fresh-1 to fresh-360. Restarting it each round
      // would turn the later reads into replays.
      auto result = agent::execute_local_tool(app, read_request("fresh-" + std::to_string(++fresh_id)), account);
      fresh.samples.push_back(micros(Clock::now() - start));
      // The expected result is 12000 long, shorter than the 12288 bytes in the file, so this also
      // confirms that the read was cut at that length.
      if (!result || result->size() != 12000) return 1;
    }
    for (int i = 0; i < 40; ++i) {
      orvane::process::SpawnOptions options;
      options.program = "/bin/cat";
      options.arguments = {(root / "chat" / "twelve.txt").string()};
      // Discarding the output keeps the cost of a reader on this side out of the comparison.
      options.stdout_mode = orvane::process::Stdio::Null;
      auto start = Clock::now();
      (void)orvane::process::run_to_end(options);
      cat.samples.push_back(micros(Clock::now() - start));
    }
    for (int i = 0; i < 40; ++i) {
      // Round and index make the name unique, which O_EXCL below requires.
      stdfs::path small = root / ("small-" + std::to_string(round) + "-" + std::to_string(i));
      orvane::fs::UniqueFd fd(::open(small.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600));
      // Started after the open, so creating the file is not counted, only the write and the sync.
      auto start = Clock::now();
      (void)orvane::fs::write_all(fd.get(), std::string(100, 's'));
      (void)orvane::fs::fsync_fd(fd.get());
      fsync.samples.push_back(micros(Clock::now() - start));
    }
  }

  std::printf("disk: %s\n", root.c_str());
  replay.print();
  replay_command.print();
  fresh.print();
  cat.print();
  fsync.print();
  // Samples are in microseconds, so a median of 50 us would print as 20000 replays per second.
  std::printf("replays per second (execute_local_tool, median): %.0f\n", 1e6 / replay.median());
  std::printf("replays per second (desktop_local_tool, median): %.0f\n", 1e6 / replay_command.median());
  // The budgets come from this run's own fsync median: at 500 us they would be 2000 us and 2500
  // us.
  std::printf(
      "fresh read: 3 file syncs (guard, pending receipt, finished receipt); budget 2 x fsync + 1 ms = %.1f us, "
      "3 x fsync + 1 ms = %.1f us\n",
      2 * fsync.median() + 1000, 3 * fsync.median() + 1000);

  // With an error code, remove_all reports a failed cleanup instead of throwing, so the
  // measurements already printed still end in exit status 0.
  std::error_code error;
  stdfs::remove_all(root, error);
  return 0;
}
