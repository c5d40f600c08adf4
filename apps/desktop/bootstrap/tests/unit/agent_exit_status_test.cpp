// The status line of a command: the system's rendering of a wait status.
#include <gtest/gtest.h>
#include <signal.h>

#include "base/process.hpp"

namespace orvane::process {
namespace {

TEST(ExitStatus, RenderingTable) {
  struct Case {
    int wait_status;
    const char* text;
  };
  const Case cases[] = {
      {0, "exit status: 0"},
      {3 << 8, "exit status: 3"},
      {255 << 8, "exit status: 255"},
      {SIGTERM, "signal: 15 (SIGTERM)"},
      {SIGKILL, "signal: 9 (SIGKILL)"},
      {SIGSEGV | 0x80, "signal: 11 (SIGSEGV) (core dumped)"},
  };
  for (const auto& c : cases) EXPECT_EQ(ExitStatus::from_wait_status(c.wait_status).to_string(), c.text);
}

}  // namespace
}  // namespace orvane::process
