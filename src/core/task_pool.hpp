#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

namespace orbin {

// The shared task runtime: asynchronous commands, watch sessions and time-outs run here.
// Sized for blocking work (git, HTTP, exec and node start-up each hold a worker). The workers
// start with the first task or timer: a short-lived tool running one quick command never needs them.
class TaskPool {
 public:
  explicit TaskPool(unsigned threads = default_size());
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  static unsigned default_size();

  // Runs `task` detached on a worker.
  void spawn(std::function<void()> task);

  // Runs `task` on a worker once `delay` has passed. Cancel by destroying the returned handle
  // before it fires; a handle may also be dropped with release() to let the timer run.
  class Timer;
  std::shared_ptr<Timer> after(std::chrono::milliseconds delay, std::function<void()> task);

  // Blocks until all queued work has run; used by tools and tests at exit.
  void join();

 private:
  struct Impl;
  Impl& impl();
  const unsigned threads_;
  std::mutex start_mutex_;
  std::unique_ptr<Impl> impl_;
};

class TaskPool::Timer {
 public:
  virtual ~Timer() = default;
  virtual void cancel() = 0;
};

}  // namespace orbin
