// The start-up hygiene in a process of its own: what it leaves inherited and what it opens.
#include "platform/hygiene.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

namespace orbin::platform {
namespace {

bool close_on_exec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// Ends the process with 0 when the hygiene marked every inherited descriptor and opened 0 again.
[[noreturn]] void apply_and_check() {
  // dup leaves close-on-exec off, as a descriptor handed down by a parent may have it.
  const int inherited[] = {::dup(2), ::dup(2), ::dup(2)};
  ::close(0);
  apply_process_hygiene();
  bool marked = true;
  for (int fd : inherited) marked = marked && fd > 2 && close_on_exec(fd);
  const bool standard_open = ::fcntl(0, F_GETFD) != -1 && !close_on_exec(0) && !close_on_exec(2);
  std::_Exit(marked && standard_open ? 0 : 1);
}

TEST(ProcessHygieneDeathTest, InheritedDescriptorsAreMarkedCloseOnExecAndTheStandardOnesOpened) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(apply_and_check(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace orbin::platform
