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

// Starts the stdout reader, then a reader that hands each piece of stderr (at most 4096
// input bytes) to `on_stderr_text`, each on a detached thread of its own.
Result<void> start_output_readers(std::function<void()> stdout_reader, platform::UniqueFd stderr_pipe,
                                  std::function<void(std::string)> on_stderr_text);

}  // namespace orbin::sessions
