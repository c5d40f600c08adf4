/*
 * Runs jobs on detached threads that share one queue, one mutex and two condition variables in a
 * shared State. A spawn queues the job, then wakes a waiting thread or starts a new one; a worker
 * takes the oldest task and runs it unlocked. Workers end when their idle wait times out, or when
 * the queue is empty during shutdown. The destructor blocks until the thread count is zero.
 */
#include "agent/blocking_pool.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/panic.hpp"

namespace orvane::agent {

struct ThreadPool::State {
  struct Task {
    std::function<void()> job;
    std::function<void(bool)> finished;
  };

  std::chrono::milliseconds idle_timeout;
  std::string thread_name;
  mutable std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable drained;
  std::deque<Task> queue;
  std::size_t threads = 0;
  std::size_t idle = 0;
  bool stopping = false;

  // The callback has its own guard, so a panic in it does not end the worker, and it still runs,
  // with false, after a failed job.
  static void run(const Task& task) {
    bool completed = run_guarded(task.job);
    run_guarded([&] {
      if (task.finished) task.finished(completed);
    });
  }

  static void work(const std::shared_ptr<State>& self) {
    set_current_thread_name(self->thread_name);
    std::unique_lock lock(self->mutex);
    while (true) {
      if (self->queue.empty()) {
        if (self->stopping) break;
        ++self->idle;
        bool woken =
            self->wake.wait_for(lock, self->idle_timeout, [&] { return !self->queue.empty() || self->stopping; });
        --self->idle;
        if (!woken) break;  // idle long enough: retire
        continue;
      }
      Task task = std::move(self->queue.front());
      self->queue.pop_front();
      lock.unlock();
      run(task);
      // Destroys the job's captures while the mutex is free, so their destructors never run under
      // the lock.
      task = Task{};
      lock.lock();
    }
    --self->threads;
    self->drained.notify_all();
  }
};

ThreadPool::ThreadPool(std::chrono::milliseconds idle_timeout, std::string thread_name)
    : state_(std::make_shared<State>()) {
  state_->idle_timeout = idle_timeout;
  state_->thread_name = std::move(thread_name);
}

ThreadPool::~ThreadPool() {
  std::unique_lock lock(state_->mutex);
  state_->stopping = true;
  state_->wake.notify_all();
  state_->drained.wait(lock, [&] { return state_->threads == 0; });
}

void ThreadPool::spawn(std::function<void()> job, std::function<void(bool completed)> finished) {
  std::unique_lock lock(state_->mutex);
  if (state_->stopping) {
    lock.unlock();
    run_guarded([&] {
      if (finished) finished(false);
    });
    return;
  }
  // Queued tasks already claim waiting threads: with 1 idle and 1 queued, 1 > 1 is false and a new
  // thread starts.
  bool idle_thread_free = state_->idle > state_->queue.size();
  state_->queue.push_back(State::Task{std::move(job), std::move(finished)});
  if (idle_thread_free) {
    state_->wake.notify_one();
    return;
  }
  ++state_->threads;
  try {
    std::thread([self = state_] { State::work(self); }).detach();
  } catch (...) {
    --state_->threads;
    // The lock has been held since the push, so the back of the queue is still this task.
    State::Task task = std::move(state_->queue.back());
    state_->queue.pop_back();
    lock.unlock();
    run_guarded([&] {
      if (task.finished) task.finished(false);
    });
  }
}

std::size_t ThreadPool::thread_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->threads;
}

std::size_t ThreadPool::idle_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->idle;
}

}  // namespace orvane::agent
