// CPU cost of the shell's monitor: the same pass as desktop::monitor_onboarding (receipt read,
// parse and comparison; credentials file read and hash) every 250 ms for a while, with the
// process's CPU time extrapolated to one idle hour.
//
//   bench_monitor_cpu [SECONDS]   (default 180; as long again for a baseline of the bare 250 ms
//                                  sleeps first, so that the wake-ups' own cost shows apart)
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <utility>

#include "core/receipt.hpp"
#include "desktop/monitor.hpp"
#include "desktop/session.hpp"
#include "support/test_support.hpp"

using namespace std::chrono_literals;

namespace {

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
  double duration = argc > 1 ? std::atof(argv[1]) : 180.0;
  orvane::testing::TempDir home;
  ::setenv("HOME", home.path().c_str(), 1);
  auto receipt_path = orvane::testing::install_receipt(
      home.path(), orvane::testing::receipt_json(home.path(), orvane::testing::standin("orvane-cli")));
  orvane::testing::write_text(home / ".orvane/credentials.json", std::string(1200, 'c'), 0600);
  auto receipt = orvane::read_receipt(receipt_path);
  if (!receipt) return 2;
  orvane::desktop::DesktopState state(std::move(receipt).value(), receipt_path);

  // The passes and, for comparison, the same loop that only sleeps.
  auto loop = [&](bool with_passes, std::size_t& passes, bool& changed) {
    double start_cpu = cpu_seconds();
    auto start = std::chrono::steady_clock::now();
    auto end = start + std::chrono::duration<double>(duration);
    while (std::chrono::steady_clock::now() < end) {
      if (with_passes) {
        changed |= orvane::desktop::has_installed_version_changed(state);
        changed |= !orvane::session::credential_version().has_value();
      }
      ++passes;
      std::this_thread::sleep_for(orvane::desktop::kMonitorPeriod);
    }
    double cpu = cpu_seconds() - start_cpu;
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return std::pair{cpu, wall};
  };
  std::size_t sleeps = 0, passes = 0;
  bool changed = false;
  auto [idle_cpu, idle_wall] = loop(false, sleeps, changed);
  auto [cpu, wall] = loop(true, passes, changed);

  // A pass on its own, warm, for scale.
  auto warm_start = std::chrono::steady_clock::now();
  for (int i = 0; i < 2000; ++i) {
    changed |= orvane::desktop::has_installed_version_changed(state);
    changed |= !orvane::session::credential_version().has_value();
  }
  double warm = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - warm_start).count() / 2000;

  std::printf("monitor passes: %zu in %.1f s (receipt %zu bytes, credentials 1200 bytes)%s\n", passes, wall,
              static_cast<std::size_t>(std::filesystem::file_size(receipt_path)),
              changed ? " [unexpected change]" : "");
  std::printf("CPU with passes: %.3f s (%.1f us per pass and wake-up); bare sleeps: %.3f s (%.1f us per wake-up)\n",
              cpu, cpu / passes * 1e6, idle_cpu, idle_cpu / sleeps * 1e6);
  std::printf("a warm pass alone: %.1f us\n", warm);
  std::printf(
      "per idle hour: %.2f s of CPU = %.4f%% of one core, of which the passes %.2f s = %.4f%% "
      "(target under 0.05%%)\n",
      cpu * 3600.0 / wall, cpu / wall * 100.0, (cpu / wall - idle_cpu / idle_wall) * 3600.0,
      (cpu / wall - idle_cpu / idle_wall) * 100.0);
  return 0;
}
