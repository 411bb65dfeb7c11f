#include "core/task_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "support/threads.hpp"

namespace orbin {
namespace {

using testing::threads_of_this_process;

// A command that never hands the pool work (most of what a one-shot tool runs) must not pay for
// starting its workers.
TEST(TaskPool, StartsItsWorkersOnlyWhenFirstGivenWork) {
  const auto before = threads_of_this_process();
  {
    TaskPool unused(6);
    EXPECT_EQ(threads_of_this_process(), before);
    unused.join();
    EXPECT_EQ(threads_of_this_process(), before);
    // Waiting on it first does not keep it from taking work later.
    std::promise<void> ran;
    unused.spawn([&] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }

  TaskPool pool(6);
  std::promise<void> ran;
  pool.spawn([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(threads_of_this_process(), before + 6);
}

// The first piece of work may come from several threads at once; each lands, and a timer made
// first starts the workers as well.
TEST(TaskPool, FirstWorkFromManyThreadsAndTimersAllRun) {
  TaskPool pool(4);
  std::atomic<int> ran{0};
  std::promise<void> fired;
  auto timer = pool.after(std::chrono::milliseconds(1), [&] { fired.set_value(); });
  std::vector<std::thread> givers;
  for (int i = 0; i < 8; ++i)
    givers.emplace_back([&] {
      for (int j = 0; j < 100; ++j) pool.spawn([&] { ++ran; });
    });
  for (auto& giver : givers) giver.join();
  EXPECT_EQ(fired.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  pool.join();
  EXPECT_EQ(ran.load(), 800);
}

}  // namespace
}  // namespace orbin
