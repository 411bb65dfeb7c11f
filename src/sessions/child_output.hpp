#pragma once
// What the task and debug-adapter stores share: ending a started child, and the threads that
// stream its output.
#include <functional>
#include <string>

#include "core/result.hpp"
#include "platform/fd.hpp"
#include "platform/process.hpp"

namespace orbin::sessions {

// Ends the child's whole process tree and waits for the child; the error is the kill's cause.
Result<void> end_child(platform::Child& child);

// Where a child's output goes: each piece of its stdout (at most 8192 input bytes) and of its
// stderr (at most 4096), and the end of its stdout, which is taken as the child's end.
struct ChildOutput {
  std::function<void(std::string)> on_stdout;
  std::function<void()> on_stdout_end;
  std::function<void(std::string)> on_stderr;
};

// Starts the stdout reader, then the stderr reader, each on a detached thread of its own; the
// error is the reply's "Failed to spawn reader thread: ..." text.
Result<void> start_output_readers(platform::UniqueFd stdout_pipe, platform::UniqueFd stderr_pipe, ChildOutput output);

}  // namespace orbin::sessions
