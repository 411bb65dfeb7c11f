/*
 * Ends a child by a kill and then a wait, and drains its two pipes on separate threads, so that
 * neither stream has to wait for the other to be read.
 */
#include "sessions/child_output.hpp"

#include <memory>

#include "core/messages.hpp"
#include "platform/thread.hpp"

namespace orbin::sessions {
namespace {

constexpr std::size_t kStdoutRead = 8192;
constexpr std::size_t kStderrRead = 4096;

}  // namespace

Result<void> end_child(platform::Child& child) {
  // A failed kill returns before the wait, which could otherwise block on a child still running.
  if (auto killed = child.kill(); !killed) return killed;
  // The status is not needed; the wait only makes sure the child is gone.
  (void)child.wait();
  return {};
}

Result<void> start_output_readers(platform::UniqueFd stdout_pipe, platform::UniqueFd stderr_pipe, ChildOutput output) {
  auto out = std::make_shared<platform::UniqueFd>(std::move(stdout_pipe));
  auto err = std::make_shared<platform::UniqueFd>(std::move(stderr_pipe));
  auto started =
      platform::start_detached([out, on_text = std::move(output.on_stdout), on_end = std::move(output.on_stdout_end)] {
        platform::read_text_stream(out->get(), kStdoutRead, on_text);
        // Runs after the last stdout piece, on the same thread; stderr pieces may still follow it.
        on_end();
      });
  // If this second start fails, the stdout reader is already running and still calls its
  // callbacks, even though the caller gets an error.
  if (started)
    started = platform::start_detached(
        [err, on_text = std::move(output.on_stderr)] { platform::read_text_stream(err->get(), kStderrRead, on_text); });
  if (!started) return fail(messages::failed_to_spawn_reader_thread(started.error()));
  return {};
}

}  // namespace orbin::sessions
