// The blocking pool: no job waits for a thread, idle threads retire, panics end only their job.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "agent/blocking_pool.hpp"
#include "agent/state.hpp"
#include "base/panic.hpp"

namespace orvane::agent {
namespace {

using namespace std::chrono_literals;

// A latch the jobs wait on until the test opens it.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mutex_);
    // The predicate lets a job that arrives after open() pass at once, and it sends a thread that
    // woke without cause back to sleep.
    opened_cv_.wait(lock, [&] { return open_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    // Several jobs can wait on one gate, so waking a single thread would leave the others blocked.
    opened_cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_cv_;
  bool open_ = false;
};

// Polls because the conditions depend on work in other threads that gives the test no signal. A
// condition that holds returns early; the limit is reached only on failure.
template <typename F>
bool eventually(F condition, std::chrono::milliseconds limit = 5s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last look, since the condition may have turned true during the final sleep.
  return condition();
}

// Silences panic output for tests that panic on purpose. The previous handler is put back in
// TearDown, so the silent one does not leak into later tests.
class QuietPanics : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = current_panic_handler();
    set_panic_handler([](const PanicInfo&) {});
  }
  void TearDown() override { set_panic_handler(previous_); }
  PanicHandler previous_;
};

TEST(ThreadPool, BusyThreadsNeverMakeAJobWait) {
  // An idle time of 10 s is longer than the 5 s limit of each wait below, which keeps finished
  // threads from retiring before they are counted.
  ThreadPool pool(10s);
  Gate gate;
  std::atomic<int> running{0};
  std::atomic<int> done{0};
  for (int i = 0; i < 5; ++i) {
    pool.spawn(
        [&] {
          ++running;
          gate.wait();
        },
        [&](bool completed) {
          EXPECT_TRUE(completed);
          ++done;
        });
  }
  // All five run at once although each blocks.
  EXPECT_TRUE(eventually([&] { return running == 5; }));
  // The gate is still shut, so there is one thread for each blocked job.
  EXPECT_EQ(pool.thread_count(), 5u);
  gate.open();
  EXPECT_TRUE(eventually([&] { return done == 5; }));
  // Finished threads wait idle and take the next jobs instead of new threads.
  EXPECT_TRUE(eventually([&] { return pool.idle_count() == 5; }));
  std::promise<void> ran;
  pool.spawn([&] { ran.set_value(); }, nullptr);
  EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_EQ(pool.thread_count(), 5u);
}

TEST(ThreadPool, IdleThreadsRetire) {
  ThreadPool pool(100ms);
  std::atomic<int> done{0};
  for (int i = 0; i < 3; ++i) pool.spawn([] {}, [&](bool) { ++done; });
  EXPECT_TRUE(eventually([&] { return done == 3; }));
  EXPECT_TRUE(eventually([&] { return pool.thread_count() == 0; }));
  // And the pool starts threads again afterwards.
  std::promise<bool> finished;
  pool.spawn([] {}, [&](bool completed) { finished.set_value(completed); });
  EXPECT_TRUE(finished.get_future().get());
}

// A panic and an ordinary exception both reach the callback as completed == false. The third job
// shows that the pool still works afterwards.
TEST_F(QuietPanics, APanicEndsOnlyItsJob) {
  ThreadPool pool(10s);
  std::promise<bool> first;
  std::promise<bool> second;
  pool.spawn([] { panic("job failed"); }, [&](bool completed) { first.set_value(completed); });
  pool.spawn([] { throw std::runtime_error("escaped"); }, [&](bool completed) { second.set_value(completed); });
  EXPECT_FALSE(first.get_future().get());
  EXPECT_FALSE(second.get_future().get());
  std::promise<bool> third;
  pool.spawn([] {}, [&](bool completed) { third.set_value(completed); });
  EXPECT_TRUE(third.get_future().get());
}

TEST_F(QuietPanics, APanicWhileHoldingTheFolderLockPoisonsIt) {
  ThreadPool pool(10s);
  LocalMachineState state("https://tovin.test");
  std::promise<bool> finished;
  pool.spawn(
      [&] {
        auto folders = state.folders().lock_unless_poisoned();
        // A failed ASSERT leaves only this lambda. The job would then count as completed, and the
        // check for false below would report it.
        ASSERT_TRUE(folders);
        panic("inside the operation");
      },
      [&](bool completed) { finished.set_value(completed); });
  EXPECT_FALSE(finished.get_future().get());
  EXPECT_TRUE(state.folders().is_poisoned());
  EXPECT_FALSE(state.folders().lock_unless_poisoned());
}

// The counter is declared outside the block, so it outlives the pool. Each job sleeps 50 ms, so
// destruction normally begins while jobs are still running, and the count is right only if the
// destructor waits for their callbacks.
TEST(ThreadPool, DestructionLetsHandedOverJobsFinish) {
  std::atomic<int> done{0};
  {
    ThreadPool pool(10s);
    for (int i = 0; i < 3; ++i) {
      pool.spawn([] { std::this_thread::sleep_for(50ms); }, [&](bool completed) { done += completed ? 1 : 0; });
    }
  }
  EXPECT_EQ(done, 3);
}

}  // namespace
}  // namespace orvane::agent
