// Test program: installs the panic hook like the real entry, then panics on the thread named by its
// first argument ("main" or "worker").
#include <cstring>
#include <string>
#include <vector>

#include "base/panic.hpp"
#include "reporting/report.hpp"

int main(int argc, char** argv) {
  orvane::set_current_thread_name("main");
  orvane::install_terminate_handler();
  std::vector<std::string> arguments(argv + 1, argv + argc);
  return orvane::run_main_guarded([&] {
    orvane::reporting::install_panic_hook(arguments);
    std::string where = arguments.empty() ? "main" : arguments[0];
    if (where == "worker") {
      orvane::spawn_thread([] { orvane::panic("worker gave up"); }).join();
      return 0;
    }
    if (where == "exception") {
      throw std::runtime_error("escaped");
    }
    orvane::panic("main gave up");
  });
}
