// Start of the desktop shell against a bare WebKitGTK window (bare_webkit.c) loading the same page.
//
//   bench_shell_start <runs> <bare program> <placeholder page>
// Prepares a temporary home with a receipt that names this program, then runs the shell (this program
// in its "shell" mode: the launch's own sequence, receipt checks included) and the bare window one
// after the other, <runs> times each, and prints per run and in summary: the time from the spawn to
// the agent window's first page loaded, and the peak resident memory of the UI process and of all
// its processes (UI, web and network) at that moment.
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
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/config.hpp"
#include "base/home.hpp"
#include "base/panic.hpp"
#include "core/receipt.hpp"
#include "desktop/application.hpp"
#include "desktop/commands.hpp"
#include "desktop/context.hpp"
#include "desktop/events.hpp"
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

// ---- the shell side ---------------------------------------------------------------------------

int run_shell() {
  using namespace orvane;
  auto home = home_directory();
  auto receipt_path = request::expected_receipt_path(*home);
  auto receipt = read_receipt(receipt_path);
  // Each setup step that fails has its own exit code, 3 to 6. The runner sees only that no
  // "loaded" line arrived.
  if (!receipt) return 3;
  if (!validate_receipt(*receipt, receipt_path, *home)) return 4;
  auto shell = desktop::make_shell(std::move(receipt).value(), receipt_path, desktop::LaunchView::Default);
  if (!shell) return 5;
  webview::Builder builder = desktop::make_builder(*shell);
  // The page calls this command once it has loaded. The reply is sent before the check of the
  // flag, so that repeated calls are answered too, while only the first prints the time the runner
  // is waiting for.
  builder.command(webview::Command{"bench_loaded", webview::CommandKind::Sync, {}, [](const webview::Invocation& call) {
                                     static bool once = false;
                                     call.reply.resolve(nullptr);
                                     if (once) return;
                                     once = true;
                                     std::printf("loaded %lld\n", monotonic_ns());
                                     std::fflush(stdout);
                                     // Waits on a thread of its own so that the command can
                                     // return. The process stays alive until the runner closes
                                     // standard input, which leaves time to read its memory from
                                     // /proc; end of file then makes the application exit.
                                     std::thread([app = call.app] {
                                       char rest[64];
                                       while (std::fgets(rest, sizeof rest, stdin) != nullptr) {
                                       }
                                       (void)app.exit(0);
                                     }).detach();
                                   }});
  webview::Context context = desktop::desktop_context();
  // Has to be added before the context is moved into build. The capability added further down
  // grants this permission to the agent window by the same name.
  context.manifest.permissions.push_back({"allow-bench-loaded", webview::PermissionEffect::Allow, "bench_loaded"});
  auto built = builder.build(std::move(context));
  if (!built || !std::holds_alternative<webview::Application>(*built)) return 6;
  auto& application = std::get<webview::Application>(*built);
  desktop::attach_application(*shell->tools, application.handle());
  desktop::start_background_threads(application.handle());
  (void)application.handle().add_capability(
      webview::Capability{"bench", "", {"agent"}, true, {}, {"allow-bench-loaded"}});
  // The run handler and launch_result share this slot, so an error stored while the application
  // runs can still decide the exit code afterwards.
  desktop::LaunchErrorSlot slot = std::make_shared<Mutex<std::optional<BootstrapError>>>();
  webview::RunHandler shell_handler = desktop::make_run_handler(slot);
  // Passes each event to the shell's own handler first, so the launch goes on as usual, and adds
  // the polling only on Ready.
  auto handler = [&](const webview::AppHandle& app, const webview::RunEvent& event) {
    shell_handler(app, event);
    if (event.kind != webview::RunEvent::Kind::Ready) return;
    // Asks the agent window every 2 ms whether its first page has loaded.
    std::thread([app] {
      // Polls for at least 20 s (10000 times 2 ms) and doesn't stop at the first success; the flag
      // in bench_loaded absorbs the repeats.
      for (int i = 0; i < 10000; ++i) {
        // The window may not exist yet, in which case this round does nothing. The protocol check
        // keeps an initial blank document, which can also be complete, from counting as the loaded
        // page.
        if (auto window = app.window("agent")) {
          (void)window->eval(
              "document.readyState === 'complete' && location.protocol === 'orvane:' && "
              "window.__ORVANE_WEBVIEW__.invoke('bench_loaded', {})");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }).detach();
  };
  auto outcome = application.run(handler);
  return desktop::launch_result(std::move(outcome), slot) ? 0 : 1;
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

// Spawns the command with pipes on its standard input and output, waits for its "loaded" line,
// samples its memory and then lets it exit. Returns false if it can't be started or its first line
// is something else.
bool measure(const std::vector<std::string>& command, Sample& sample) {
  int out[2], in[2];
  if (pipe(out) != 0 || pipe(in) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  // The child must not keep the write end of its own input, or it would never see end of file when
  // the runner closes its copy.
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<char*> argv;
  for (const auto& a : command) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // Taken before the spawn, so process creation and library loading are part of the time.
  long long start = monotonic_ns();
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) return false;
  FILE* from = fdopen(out[0], "r");
  char line[128] = {};
  // The runner has closed its copy of the write end, so a child that dies without printing gives
  // end of file here instead of a hang.
  bool ok = std::fgets(line, sizeof line, from) != nullptr && std::strncmp(line, "loaded ", 7) == 0;
  if (ok) {
    // With start at 5000000000 and "loaded 5432100000" this gives 432.1 ms.
    sample.ms = (std::atoll(line + 7) - start) / 1e6;
    // The child is still blocked on its input here. These figures must be read before that pipe is
    // closed, since they vanish with the process.
    sample.ui_kb = status_kb(pid, "VmHWM");
    sample.total_kb = 0;
    for (pid_t p : descendants(pid)) sample.total_kb += status_kb(p, "VmHWM");
  }
  ::close(in[1]);
  int status = 0;
  // Comes after closing the child's input; the other way round, both would wait for each other.
  waitpid(pid, &status, 0);
  std::fclose(from);
  return ok;
}

// Takes a copy so that sorting leaves the caller's run order alone. 1, 3, 4, 10 gives 3.5.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double minimum(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "shell") {
    return orvane::run_main_guarded([] { return run_shell(); });
  }
  if (argc != 4) {
    std::fprintf(stderr, "usage: bench_shell_start <runs> <bare program> <placeholder page>\n");
    return 2;
  }
  int runs = std::atoi(argv[1]);
  // The resolved path serves twice: the receipt names it, and measure spawns it with "shell" as
  // its argument.
  std::string self = stdfs::read_symlink("/proc/self/exe");
  orvane::testing::TempDir home;
  std::string receipt = orvane::testing::receipt_json(
      home.path(), "/bin/true", {{"executablePath", "\"" + self + "\""}, {"bootstrapperPath", "\"" + self + "\""}});
  orvane::testing::install_receipt(home.path(), receipt);
  ::setenv("HOME", home.path().c_str(), 1);
  ::setenv("ORVANE_DISABLE_FAILURE_REPORTING", "1", 1);

  std::vector<double> shell_ms, bare_ms, shell_ui, bare_ui, shell_total, bare_total;
  std::printf("run  shell_ms  bare_ms  shell_ui_MB  bare_ui_MB  shell_all_MB  bare_all_MB\n");
  for (int i = 0; i < runs; ++i) {
    Sample shell, bare;
    // Interleaved, alternating which goes first.
    bool ok = i % 2 == 0 ? measure({self, "shell"}, shell) && measure({argv[2], argv[3]}, bare)
                         : measure({argv[2], argv[3]}, bare) && measure({self, "shell"}, shell);
    // The && skips the second program when the first fails, and one failure ends the benchmark
    // without a summary.
    if (!ok) {
      std::fprintf(stderr, "run %d failed\n", i);
      return 1;
    }
    shell_ms.push_back(shell.ms);
    bare_ms.push_back(bare.ms);
    shell_ui.push_back(shell.ui_kb / 1024.0);
    bare_ui.push_back(bare.ui_kb / 1024.0);
    shell_total.push_back(shell.total_kb / 1024.0);
    bare_total.push_back(bare.total_kb / 1024.0);
    std::printf("%3d  %8.1f  %7.1f  %11.1f  %10.1f  %12.1f  %11.1f\n", i, shell.ms, bare.ms, shell_ui.back(),
                bare_ui.back(), shell_total.back(), bare_total.back());
  }
  // A ratio above 1 means the shell needs more: 600 ms against 400 ms prints 1.500.
  auto line = [](const char* what, const std::vector<double>& s, const std::vector<double>& b) {
    std::printf("%-24s shell median %8.1f min %8.1f | bare median %8.1f min %8.1f | ratio median %.3f min %.3f\n", what,
                median(s), minimum(s), median(b), minimum(b), median(s) / median(b), minimum(s) / minimum(b));
  };
  line("start to page loaded ms", shell_ms, bare_ms);
  line("peak RSS UI process MB", shell_ui, bare_ui);
  line("peak RSS all processes MB", shell_total, bare_total);
  return 0;
}
