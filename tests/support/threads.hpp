#pragma once
// The threads this test process runs now, for tests of what starts a thread and when.
#include <cstddef>
#include <filesystem>
#include <iterator>

namespace orbin::testing {

inline std::size_t threads_of_this_process() {
  const std::filesystem::directory_iterator tasks("/proc/self/task");
  return static_cast<std::size_t>(std::distance(begin(tasks), end(tasks)));
}

}  // namespace orbin::testing
