// The stack capture on real stacks: the kept frame names of nested calls, the names against the
// platform's own symbolisation of the same frames, and what making errors on new threads costs.
#include <gtest/gtest.h>

#include <boost/stacktrace.hpp>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "reporting/diagnostic.hpp"
#include "reporting/symbols.hpp"

namespace orvane {
namespace capture_chain {

using Frames = std::vector<std::string>;

// Keeps a call from becoming a jump, so that every level of a chain keeps its frame.
#define ORVANE_KEEP_FRAME(value) asm volatile("" : : "r"(&(value)) : "memory")

[[gnu::noinline, gnu::noipa]] Frames leaf() {
  Frames frames = reporting::capture_stack_frames();
  ORVANE_KEEP_FRAME(frames);
  return frames;
}

[[gnu::noinline, gnu::noipa]] Frames middle(int depth) {
  Frames frames = depth > 0 ? middle(depth - 1) : leaf();
  ORVANE_KEEP_FRAME(frames);
  return frames;
}

[[gnu::always_inline]] inline Frames folded_in() {
  Frames frames = leaf();
  ORVANE_KEEP_FRAME(frames);
  return frames;
}

[[gnu::noinline, gnu::noipa]] Frames outer_with_folded_call() {
  Frames frames = folded_in();
  ORVANE_KEEP_FRAME(frames);
  return frames;
}

struct Out {
  Frames frames;
};

template <typename T>
[[gnu::noinline, gnu::noipa]] void templated(T, Out& out) {
  out.frames = leaf();
  ORVANE_KEEP_FRAME(out);
}

struct Holder {
  [[gnu::noinline, gnu::noipa]] static Frames member() {
    Out out;
    templated(1u, out);
    ORVANE_KEEP_FRAME(out);
    return out.frames;
  }
};

namespace {
[[gnu::noinline, gnu::noipa]] Frames hidden() {
  Frames frames = Holder::member();
  ORVANE_KEEP_FRAME(frames);
  return frames;
}
}  // namespace

[[gnu::noinline, gnu::noipa]] Frames through_hidden() {
  Frames frames = hidden();
  ORVANE_KEEP_FRAME(frames);
  return frames;
}

// The names the platform's own symbolisation gives the same frames, through the same filter.
[[gnu::noinline, gnu::noipa]] std::pair<Frames, Frames> both_ways() {
  boost::stacktrace::stacktrace trace;
  std::vector<const void*> addresses;
  std::string platform = "stack backtrace:\n";
  for (std::size_t i = 0; i < trace.size(); ++i) {
    addresses.push_back(trace[i].address());
    platform += "  " + std::to_string(i) + ": " + trace[i].name() + "\n";
  }
  std::string ours = "stack backtrace:\n";
  auto names = reporting::symbol_names(addresses);
  for (std::size_t i = 0; i < names.size(); ++i) ours += "  " + std::to_string(i) + ": " + names[i] + "\n";
  std::pair<Frames, Frames> result{reporting::filter_stack_frames(ours), reporting::filter_stack_frames(platform)};
  ORVANE_KEEP_FRAME(result);
  return result;
}

[[gnu::noinline, gnu::noipa]] std::pair<Frames, Frames> both_ways_nested() {
  auto result = both_ways();
  ORVANE_KEEP_FRAME(result);
  return result;
}

}  // namespace capture_chain

namespace {

using capture_chain::Frames;

// The frames from the first one named `first` on, or nothing when it is not kept.
Frames from(const Frames& frames, const std::string& first) {
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (frames[i] == first) return Frames(frames.begin() + static_cast<std::ptrdiff_t>(i), frames.end());
  }
  return {};
}

TEST(StackCapture, NestedCallsKeepEveryLevelInnermostFirst) {
  struct Case {
    const char* what;
    Frames (*run)();
    Frames expected;  // the kept names from the innermost level of the chain outwards
  };
  const Case cases[] = {
      {"a recursion of three levels",
       [] { return capture_chain::middle(2); },
       {"orvane::capture_chain::leaf[abi:cxx11]()", "orvane::capture_chain::middle[abi:cxx11](int)",
        "orvane::capture_chain::middle[abi:cxx11](int)", "orvane::capture_chain::middle[abi:cxx11](int)"}},
      // An inlined call leaves no frame of its own: the frame is its caller's.
      {"a call inlined into its caller",
       [] { return capture_chain::outer_with_folded_call(); },
       {"orvane::capture_chain::leaf[abi:cxx11]()", "orvane::capture_chain::outer_with_folded_call[abi:cxx11]()"}},
      {"a template, a static member and a function of an unnamed namespace",
       [] { return capture_chain::through_hidden(); },
       {"orvane::capture_chain::leaf[abi:cxx11]()",
        "void orvane::capture_chain::templated<unsigned int>(unsigned int, orvane::capture_chain::Out&)",
        "orvane::capture_chain::Holder::member[abi:cxx11]()", "orvane::capture_chain::(anonymous namespace)::hidden()",
        "orvane::capture_chain::through_hidden[abi:cxx11]()"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Frames frames = c.run();
    // The capture's own frames come first.
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.front().rfind("orvane::reporting::", 0), 0u) << frames.front();
    Frames chain = from(frames, c.expected.front());
    ASSERT_GE(chain.size(), c.expected.size()) << testing::PrintToString(frames);
    chain.resize(c.expected.size());
    EXPECT_EQ(chain, c.expected);
  }
}

TEST(StackCapture, KeepsTheNamesThePlatformsSymbolisationGives) {
  auto [ours, platform] = capture_chain::both_ways_nested();
  EXPECT_EQ(ours, platform);
  EXPECT_FALSE(from(ours, "orvane::capture_chain::both_ways_nested[abi:cxx11]()").empty())
      << testing::PrintToString(ours);
}

long resident_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

[[gnu::noinline, gnu::noipa]] void make_error_on_a_new_thread() {
  std::thread([] {
    BootstrapError error = BootstrapError::new_(codes::usage_invalid);
    EXPECT_FALSE(error.diagnostic().stack_frames.empty());
  }).join();
}

TEST(StackCapture, ErrorsOnNewThreadsKeepNothingAfterTheFirst) {
  make_error_on_a_new_thread();
  long before = resident_kb();
  for (int i = 0; i < 10; ++i) make_error_on_a_new_thread();
  long grown = resident_kb() - before;
  EXPECT_LE(grown, 4 * 1024) << "ten threads that made an error kept " << grown << " kB";
}

TEST(StackCapture, ConcurrentCapturesEachNameTheirOwnStack) {
  std::vector<Frames> seen(8);
  std::vector<std::thread> threads;
  for (auto& frames : seen) {
    threads.emplace_back([&frames] {
      for (int i = 0; i < 5 && !HasFailure(); ++i) frames = capture_chain::middle(1);
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& frames : seen) {
    EXPECT_EQ(from(frames, "orvane::capture_chain::leaf[abi:cxx11]()").size() >= 3, true)
        << testing::PrintToString(frames);
  }
}

}  // namespace
}  // namespace orvane
