// Start of the desktop shell against a bare WebKitGTK window (bare_webkit.c) loading the same page.
//
//   bench_shell_start <runs> <bare program> <page> <load-event library>
// Serves <page> as the hosted chat from the stand-in site on the loopback origin of the test
// build's channel table, and prepares two temporary homes, each with a receipt naming the built
// `orvane-desktop` and the tests' stand-in companion tool, signed in: in one the tool answers
// every call; in the other its update check fails, so the check at start makes the run's first
// error. Then it runs, interleaved in an order that turns each round, <runs> rounds of: the bare
// window loading the chat page, and the executable opening the chat window ("launch-agent") with
// each home. Both take "loaded" from the web view's load event of the chat page (the bare window
// itself; the shell through the preloaded <load-event library>). The test build's shell trusts the
// site's certificate only after a refused first load (its extra authority vouches for it, and the
// page is loaded again); the bare window is given the same authority and takes the same path.
// Printed per run and in summary (medians, minimums): the time from the spawn to that event, and
// one second later the peak resident memory of the UI process and the sum of the peaks of all its
// processes (UI, web and network), with the ratios to the bare window and what the failing update
// check adds.
//
// Run it under a display and a private session bus (bench/shell_start/run.sh).
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/process.hpp"
#include "support/test_support.hpp"

extern char** environ;

namespace {

namespace stdfs = std::filesystem;

// CLOCK_MONOTONIC is shared by all processes of the machine, so a time printed by a child can be
// compared with one the runner took before the spawn.
long long monotonic_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// ---- the runner -------------------------------------------------------------------------------

long status_kb(pid_t pid, const std::string& field) {
  // Looks for a line such as "VmHWM:   123456 kB"; atol skips the blanks and stops before the
  // unit, giving 123456. The colon keeps a longer field name with the same start from matching. A
  // process that is gone, or lacks the field, counts as 0.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return 0;
}

// Takes one snapshot of every process's parent from /proc, then collects the tree below root, root
// included.
std::vector<pid_t> descendants(pid_t root) {
  std::map<pid_t, pid_t> parent;
  for (const auto& entry : stdfs::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The line reads like "42 (name) S 7 ...", and the name may itself hold spaces or parentheses,
    // so parsing starts after the last ')'. Here state is "S" and ppid 7. A process that ended
    // since the listing gives empty text and is skipped.
    auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    parent[std::stoi(name)] = ppid;
  }
  std::vector<pid_t> found{root};
  // The list grows while it is walked, hence the index: push_back may invalidate iterators. With
  // 11 a child of 10 and 12 a child of 11, root 10 first adds 11, whose turn then adds 12.
  for (std::size_t i = 0; i < found.size(); ++i) {
    for (const auto& [pid, ppid] : parent) {
      if (ppid == found[i]) found.push_back(pid);
    }
  }
  return found;
}

// total_kb adds up each process's own peak, so pages shared between processes count more than once
// and the peaks need not coincide.
struct Sample {
  double ms = 0;
  long ui_kb = 0;
  long total_kb = 0;
};

// One program run: spawned in a process group of its own with `environment` added, measured at its
// "loaded" line and a second later, then ended (standard input closed, then the group killed).
bool measure(const std::vector<std::string>& command, const std::vector<std::string>& environment, Sample& sample) {
  int out[2], in[2];
  if (pipe(out) != 0 || pipe(in) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  std::vector<char*> argv;
  for (const auto& a : command) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> names;
  for (const auto& entry : environment) names.push_back(entry.substr(0, entry.find('=') + 1));
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) {
    bool replaced = std::any_of(names.begin(), names.end(),
                                [&](const std::string& n) { return std::strncmp(*e, n.c_str(), n.size()) == 0; });
    if (!replaced) envp.push_back(*e);
  }
  for (const auto& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  long long start = monotonic_ns();
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) return false;
  FILE* from = fdopen(out[0], "r");
  char line[256] = {};
  bool ok = false;
  while (std::fgets(line, sizeof line, from) != nullptr) {
    if (std::strncmp(line, "loaded ", 7) == 0) {
      ok = true;
      break;
    }
  }
  if (ok) {
    sample.ms = (std::atoll(line + 7) - start) / 1e6;
    std::this_thread::sleep_for(std::chrono::seconds(1));
    sample.ui_kb = status_kb(pid, "VmHWM");
    sample.total_kb = 0;
    for (pid_t p : descendants(pid)) sample.total_kb += status_kb(p, "VmHWM");
  }
  ::close(in[1]);
  // The bare window ends when its input closes; the shell (and its web processes) are killed.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ::kill(-pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  std::fclose(from);
  if (!ok) std::fprintf(stderr, "%s ended without a load (status %d)\n", argv[0], status);
  // Whatever the group left behind (a web process reparented elsewhere) is gone before the next run.
  for (int i = 0; i < 100 && ::kill(-pid, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return ok;
}

// Takes a copy so that sorting leaves the caller's run order alone. 1, 3, 4, 10 gives 3.5.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double minimum(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

struct Series {
  std::vector<double> ms, ui, total;
  void add(const Sample& sample) {
    ms.push_back(sample.ms);
    ui.push_back(sample.ui_kb / 1024.0);
    total.push_back(sample.total_kb / 1024.0);
  }
};

// A home whose receipt names `tool` and the built executable, with the tool signed in.
std::vector<std::string> prepare_home(const orvane::testing::TempDir& home, const std::string& tool) {
  std::string exe = ORVANE_DESKTOP_EXE;
  orvane::testing::install_receipt(
      home.path(),
      orvane::testing::receipt_json(home.path(), tool,
                                    {{"executablePath", "\"" + exe + "\""}, {"bootstrapperPath", "\"" + exe + "\""}}));
  stdfs::create_directories(home.path() / ".orvane");
  stdfs::path credentials = home.path() / ".orvane" / "credentials.json";
  std::ofstream(credentials) << R"({"userId":"6a1f2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"})";
  stdfs::permissions(credentials, stdfs::perms::owner_read | stdfs::perms::owner_write);
  return {"HOME=" + home.path().string(), "ORVANE_DISABLE_FAILURE_REPORTING=1"};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: bench_shell_start <runs> <bare program> <placeholder page> <load-event library>\n");
    return 2;
  }
  int runs = std::atoi(argv[1]);
  orvane::testing::TempDir working_home, failing_home, bare_home;
  // The hosted chat: the stand-in site on the loopback origin of the test build's channel table,
  // serving the placeholder page at every path.
  orvane::testing::TempDir site;
  stdfs::copy_file(argv[3], site.path() / "index.html");
  orvane::process::SpawnOptions options;
  options.program = (stdfs::path(ORVANE_STANDIN_DIR) / "hosted-site").string();
  options.set_environment = {{"STANDIN_SITE_DIR", site.path().string()},
                             {"STANDIN_SITE_PORT", "47621"},
                             {"STANDIN_SITE_CERT", std::string(ORVANE_TEST_FIXTURES_DIR) + "/tls/test-server.pem"},
                             {"STANDIN_SITE_KEY", std::string(ORVANE_TEST_FIXTURES_DIR) + "/tls/test-server.key"}};
  options.stdout_mode = orvane::process::Stdio::Pipe;
  orvane::process::Child server;
  char ready[64] = {};
  if (orvane::process::Child::spawn(options, server) ||
      ::read(server.stdout_pipe().get(), ready, sizeof ready - 1) <= 0) {
    std::fprintf(stderr, "the hosted site did not start\n");
    return 1;
  }
  const std::string page = "https://127.0.0.1:47621/dashboard/agents";
  std::vector<std::string> working = prepare_home(working_home, std::string(ORVANE_STANDIN_DIR) + "/orvane-cli");
  std::vector<std::string> failing = prepare_home(failing_home, std::string(ORVANE_STANDIN_DIR) + "/orvane-cli");
  // The tool answers everything but the update check, which fails at start: the run's first error.
  std::ofstream(failing_home.path() / "update.json") << "not a report";
  failing.push_back("STANDIN_CLI_UPDATE_FILE=" + (failing_home.path() / "update.json").string());
  working.push_back(std::string("LD_PRELOAD=") + argv[4]);
  failing.push_back(std::string("LD_PRELOAD=") + argv[4]);
  const std::vector<std::string> bare_env = {"HOME=" + bare_home.path().string()};

  struct Side {
    const char* name;
    std::vector<std::string> command;
    std::vector<std::string> environment;
    Series series;
  };
  std::vector<Side> sides = {
      {"bare", {argv[2], page, std::string(ORVANE_TEST_FIXTURES_DIR) + "/tls/test-ca.pem"}, bare_env, {}},
      {"shell", {ORVANE_DESKTOP_EXE, "launch-agent"}, working, {}},
      {"shell+failing-tool", {ORVANE_DESKTOP_EXE, "launch-agent"}, failing, {}},
  };
  std::printf("run  side                    loaded_ms  ui_peak_MB  all_peak_MB\n");
  for (int i = 0; i < runs; ++i) {
    for (std::size_t k = 0; k < sides.size(); ++k) {
      Side& side = sides[(k + static_cast<std::size_t>(i)) % sides.size()];
      Sample sample;
      if (!measure(side.command, side.environment, sample)) {
        std::fprintf(stderr, "run %d of %s failed\n", i, side.name);
        return 1;
      }
      side.series.add(sample);
      std::printf("%3d  %-22s %10.1f  %10.1f  %11.1f\n", i, side.name, sample.ms, sample.ui_kb / 1024.0,
                  sample.total_kb / 1024.0);
      std::fflush(stdout);
    }
  }
  const Series& bare = sides[0].series;
  const Series& shell = sides[1].series;
  const Series& broken = sides[2].series;
  auto summary = [](const char* what, const std::vector<double>& a, const std::vector<double>& b, const char* an,
                    const char* bn) {
    std::printf(
        "%-26s %s median %8.1f min %8.1f | %s median %8.1f min %8.1f | ratio median %.3f min %.3f | "
        "difference median %+.1f min %+.1f\n",
        what, an, median(a), minimum(a), bn, median(b), minimum(b), median(a) / median(b), minimum(a) / minimum(b),
        median(a) - median(b), minimum(a) - minimum(b));
  };
  std::printf("\nworking tool against the bare window (targets: ratios at most 1.15)\n");
  summary("start to page loaded ms", shell.ms, bare.ms, "shell", "bare");
  summary("peak RSS UI process MB", shell.ui, bare.ui, "shell", "bare");
  summary("peak RSS all processes MB", shell.total, bare.total, "shell", "bare");
  std::printf("\nfailing tool against the working tool (targets: under 15 MB and 20 ms more)\n");
  summary("start to page loaded ms", broken.ms, shell.ms, "failing", "working");
  summary("peak RSS UI process MB", broken.ui, shell.ui, "failing", "working");
  summary("peak RSS all processes MB", broken.total, shell.total, "failing", "working");
  server.kill_and_reap();
  server.kill_and_reap();
  return 0;
}
