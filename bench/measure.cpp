// Runs two commands alternately, many times, and prints the median and minimum wall time and the
// peak resident memory of each, and their differences.
//   bench_measure RUNS -- COMMAND_A ARGS... -- COMMAND_B ARGS...
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Sample {
  double wall_ms;
  long rss_kib;
};

// Runs the command in a child and waits for it, so each call yields one sample. execv does no PATH
// search, so argv[0] must be a path, and the vector must end in the null pointer that main
// appends.
Sample run_once(std::vector<char*>& argv) {
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  struct rusage usage {};
  // wait4 reaps this one child and hands back its own resource usage, so earlier runs don't leak
  // into the peak.
  wait4(pid, &status, 0, &usage);
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  // A failed exec also ends here, through exit code 127, and stops the whole benchmark.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "command failed: %s (status %d)\n", argv[0], status);
    std::exit(1);
  }
  return {ms, usage.ru_maxrss};
}

void summary(const char* name, std::vector<Sample>& samples, double& median_ms, long& max_rss) {
  std::vector<double> walls;
  for (auto& s : samples) walls.push_back(s.wall_ms);
  std::sort(walls.begin(), walls.end());
  // For an even count this is the upper of the two middle values: with 4 samples, index 2, the
  // third smallest.
  median_ms = walls[walls.size() / 2];
  max_rss = 0;
  for (auto& s : samples) max_rss = std::max(max_rss, s.rss_kib);
  std::printf("%-10s median %8.3f ms  min %8.3f ms  peak RSS %7.1f MiB\n", name, median_ms, walls.front(),
              max_rss / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5 || std::strcmp(argv[2], "--") != 0) {
    std::fprintf(stderr, "usage: %s RUNS -- A ARGS... -- B ARGS...\n", argv[0]);
    return 2;
  }
  int runs = std::atoi(argv[1]);
  std::vector<char*> a, b;
  std::vector<char*>* current = &a;
  // Starts after the first separator; "5 -- x 1 -- y" gives a = {x, 1} and b = {y}.
  for (int i = 3; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") == 0) {
      current = &b;
      continue;
    }
    current->push_back(argv[i]);
  }
  a.push_back(nullptr);
  b.push_back(nullptr);
  std::vector<Sample> sa, sb;
  // Alternating spreads slow changes in machine load over both commands.
  for (int i = 0; i < runs; ++i) {
    sa.push_back(run_once(a));
    sb.push_back(run_once(b));
  }
  double ma, mb;
  long ra, rb;
  summary("A", sa, ma, ra);
  summary("B", sb, mb, rb);
  std::printf("A - B      median %+8.3f ms  peak RSS %+7.1f MiB  (ratio %.2fx time, %.2fx memory)\n", ma - mb,
              (ra - rb) / 1024.0, ma / mb, static_cast<double>(ra) / rb);
  return 0;
}
