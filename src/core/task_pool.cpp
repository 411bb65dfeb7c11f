/*
 * Runs tasks and timers on an asio thread pool that impl() creates on first use by spawn or after.
 * The two ways to finish differ: join lets outstanding work complete, while the destructor stops
 * the pool, which may abandon queued tasks, and waits for those already running.
 */
#include "core/task_pool.hpp"

#include <algorithm>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <mutex>
#include <thread>

namespace orbin {

struct TaskPool::Impl {
  explicit Impl(unsigned threads) : pool(threads) {}
  asio::thread_pool pool;
};

namespace {

class AsioTimer : public TaskPool::Timer {
 public:
  explicit AsioTimer(asio::thread_pool& pool) : timer_(pool.get_executor()) {}
  void cancel() override { timer_.cancel(); }
  asio::steady_timer& timer() { return timer_; }

 private:
  asio::steady_timer timer_;
};

}  // namespace

TaskPool::TaskPool(unsigned threads) : threads_(threads) {}

TaskPool::~TaskPool() {
  if (!impl_) return;
  impl_->pool.stop();
  impl_->pool.join();
}

TaskPool::Impl& TaskPool::impl() {
  // First uses may come from several threads at once, and only one may build the pool.
  std::lock_guard lock(start_mutex_);
  if (!impl_) impl_ = std::make_unique<Impl>(threads_);
  return *impl_;
}

// Eight hardware threads give 16 workers; an unknown count, reported as 0, is taken as 1 and gives
// 4.
unsigned TaskPool::default_size() { return std::max(4u, 2u * std::max(1u, std::thread::hardware_concurrency())); }

void TaskPool::spawn(std::function<void()> task) { asio::post(impl().pool, std::move(task)); }

std::shared_ptr<TaskPool::Timer> TaskPool::after(std::chrono::milliseconds delay, std::function<void()> task) {
  auto timer = std::make_shared<AsioTimer>(impl().pool);
  timer->timer().expires_after(delay);
  // The handler keeps the timer alive until it has fired or been cancelled.
  timer->timer().async_wait([timer, task = std::move(task)](const std::error_code& ec) {
    // A cancelled wait completes with an error, which skips the task.
    if (!ec) task();
  });
  return timer;
}

void TaskPool::join() {
  // A pool nothing was given to has no workers to wait for.
  Impl* started = nullptr;
  {
    std::lock_guard lock(start_mutex_);
    started = impl_.get();
  }
  // Waits without start_mutex_, because running tasks may call spawn or after, which lock it.
  // Pending timers count as outstanding work too.
  if (started) started->pool.wait();
}

}  // namespace orbin
