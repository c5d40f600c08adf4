// The stack capture on real stacks: the kept frame names of nested calls, the names against the
// platform's own symbolisation of the same frames, what making errors on new threads costs, and
// the names of a loaded object whose path no longer holds the file that was loaded.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/stacktrace.hpp>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "base/fs.hpp"
#include "reporting/diagnostic.hpp"
#include "reporting/symbols.hpp"
#include "support/test_support.hpp"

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
namespace stdfs = std::filesystem;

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
    ASSERT_GE(chain.size(), c.expected.size()) << ::testing::PrintToString(frames);
    chain.resize(c.expected.size());
    EXPECT_EQ(chain, c.expected);
  }
}

TEST(StackCapture, KeepsTheNamesThePlatformsSymbolisationGives) {
  auto [ours, platform] = capture_chain::both_ways_nested();
  EXPECT_EQ(ours, platform);
  EXPECT_FALSE(from(ours, "orvane::capture_chain::both_ways_nested[abi:cxx11]()").empty())
      << ::testing::PrintToString(ours);
}

// A test object loaded from `path`; unloaded when the owner goes.
class LoadedObject {
 public:
  explicit LoadedObject(const stdfs::path& path) {
    handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ != nullptr) call_ = reinterpret_cast<Call>(::dlsym(handle_, "frames_call"));
  }
  ~LoadedObject() {
    if (handle_ != nullptr) ::dlclose(handle_);
  }
  LoadedObject(const LoadedObject&) = delete;
  LoadedObject& operator=(const LoadedObject&) = delete;

  bool loaded() const { return call_ != nullptr; }
  // The frame names captured while a frame of the object is on the stack.
  Frames frames_from_inside() const {
    Frames frames;
    call_(
        [](void* out) {
          *static_cast<Frames*>(out) = reporting::capture_stack_frames();
          return 0;
        },
        &frames);
    return frames;
  }

 private:
  using Call = int (*)(int (*)(void*), void*);
  void* handle_ = nullptr;
  Call call_ = nullptr;
};

bool names_a_frame(const Frames& frames, const std::string& start) {
  for (const auto& frame : frames) {
    if (frame.starts_with(start)) return true;
  }
  return false;
}

TEST(StackCapture, ALoadedObjectIsNamedOnlyFromTheFileThatIsMapped) {
  testing::TempDir tmp;
  struct Case {
    const char* what;
    void (*replace)(const stdfs::path& path);
  };
  const Case cases[] = {
      // As a package upgrade replaces a library that a running program has loaded.
      {"another object renamed over its path",
       [](const stdfs::path& path) {
         stdfs::copy_file(ORVANE_FRAMES_TWO, path.string() + ".new");
         stdfs::rename(path.string() + ".new", path);
       }},
      {"a named pipe in its place",
       [](const stdfs::path& path) {
         stdfs::remove(path);
         ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
       }},
      {"nothing left at its path", [](const stdfs::path& path) { stdfs::remove(path); }},
  };
  const std::string inside = "frames_one::call(", other = "frames_two::", outside = "LoadedObject::frames_from_inside";
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto path = testing::make_directory(tmp / ("case-" + std::to_string(++index)), 0700) / "libframes.so";
    stdfs::copy_file(ORVANE_FRAMES_ONE, path);
    LoadedObject object(path);
    ASSERT_TRUE(object.loaded()) << ::dlerror();
    Frames frames = object.frames_from_inside();
    EXPECT_TRUE(names_a_frame(frames, inside)) << ::testing::PrintToString(frames);
    c.replace(path);

    // The capture runs beside the test, so that a capture that waits cannot hold the test up.
    std::promise<Frames> captured;
    auto done = captured.get_future();
    std::thread capture([&] { captured.set_value(object.frames_from_inside()); });
    bool prompt = done.wait_for(std::chrono::seconds(1)) == std::future_status::ready;
    // A capture still waiting to open the pipe is let go by a writer that comes and goes.
    while (done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
      int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer >= 0) ::close(writer);
    }
    capture.join();
    EXPECT_TRUE(prompt) << "the capture waited on what stands at the object's path";
    frames = done.get();
    EXPECT_FALSE(names_a_frame(frames, inside)) << ::testing::PrintToString(frames);
    EXPECT_FALSE(names_a_frame(frames, other)) << ::testing::PrintToString(frames);
    // Frames of the other objects keep their names.
    bool outside_named = false;
    for (const auto& frame : frames) outside_named = outside_named || frame.find(outside) != std::string::npos;
    EXPECT_TRUE(outside_named) << ::testing::PrintToString(frames);
  }
}

// As the executable loads its desktop side: from a memory file that stays open.
TEST(StackCapture, AnObjectLoadedFromAMemoryFileIsNamed) {
  fs::UniqueFd file(::memfd_create("frames", MFD_CLOEXEC));
  ASSERT_GE(file.get(), 0);
  std::string bytes = testing::read_text(ORVANE_FRAMES_ONE);
  ASSERT_EQ(::write(file.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  LoadedObject object("/proc/self/fd/" + std::to_string(file.get()));
  ASSERT_TRUE(object.loaded()) << ::dlerror();
  Frames frames = object.frames_from_inside();
  EXPECT_TRUE(names_a_frame(frames, "frames_one::call(")) << ::testing::PrintToString(frames);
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
        << ::testing::PrintToString(frames);
  }
}

}  // namespace
}  // namespace orvane
