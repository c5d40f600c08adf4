#pragma once
// The blocking pool of the local tools: a job never waits for a thread (one is started when all
// are busy), idle threads retire after a while, and a panic inside a job ends only that job.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "agent/platform.hpp"

namespace orvane::agent {

class ThreadPool final : public BlockingPool {
 public:
  explicit ThreadPool(std::chrono::milliseconds idle_timeout = std::chrono::seconds(10),
                      std::string thread_name = "blocking");
  // Lets the jobs that were handed over finish, then the threads end.
  ~ThreadPool() override;
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  void spawn(std::function<void()> job, std::function<void(bool completed)> finished) override;

  std::size_t thread_count() const;
  std::size_t idle_count() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace orvane::agent
