#include "core/task_pool.hpp"

#include <algorithm>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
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

TaskPool::TaskPool(unsigned threads) : impl_(std::make_unique<Impl>(threads)) {}

TaskPool::~TaskPool() {
  impl_->pool.stop();
  impl_->pool.join();
}

unsigned TaskPool::default_size() { return std::max(4u, 2u * std::max(1u, std::thread::hardware_concurrency())); }

void TaskPool::spawn(std::function<void()> task) { asio::post(impl_->pool, std::move(task)); }

std::shared_ptr<TaskPool::Timer> TaskPool::after(std::chrono::milliseconds delay, std::function<void()> task) {
  auto timer = std::make_shared<AsioTimer>(impl_->pool);
  timer->timer().expires_after(delay);
  // The handler keeps the timer alive until it has fired or been cancelled.
  timer->timer().async_wait([timer, task = std::move(task)](const std::error_code& ec) {
    if (!ec) task();
  });
  return timer;
}

void TaskPool::join() { impl_->pool.wait(); }

}  // namespace orbin
