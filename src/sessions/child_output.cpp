#include "sessions/child_output.hpp"

#include <memory>

#include "platform/thread.hpp"

namespace orbin::sessions {

Result<void> end_child(platform::Child& child) {
  if (auto killed = child.kill(); !killed) return killed;
  // The status is not needed; the wait only makes sure the child is gone.
  (void)child.wait();
  return {};
}

Result<void> start_output_readers(std::function<void()> stdout_reader, platform::UniqueFd stderr_pipe,
                                  std::function<void(std::string)> on_stderr_text) {
  if (auto started = platform::start_detached(std::move(stdout_reader)); !started) return started;
  auto pipe = std::make_shared<platform::UniqueFd>(std::move(stderr_pipe));
  return platform::start_detached(
      [pipe, on_text = std::move(on_stderr_text)] { platform::read_text_stream(pipe->get(), 4096, on_text); });
}

}  // namespace orbin::sessions
