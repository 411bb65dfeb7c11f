#pragma once
// The threads this test process runs now, for tests of what starts a thread and when.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <iterator>
#include <thread>

namespace orbin::testing {

inline std::size_t threads_of_this_process() {
  const std::filesystem::directory_iterator tasks("/proc/self/task");
  return static_cast<std::size_t>(std::distance(begin(tasks), end(tasks)));
}

// The same once threads that have just ended are gone: a joined thread can still be listed for
// a moment, until the kernel has reaped it. Waits up to 2 s for the count to come down to `at_most`.
inline std::size_t threads_once_ended(std::size_t at_most) {
  std::size_t now = threads_of_this_process();
  for (int i = 0; i < 200 && now > at_most; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    now = threads_of_this_process();
  }
  return now;
}

}  // namespace orbin::testing
