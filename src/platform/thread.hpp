#pragma once
#include <cstddef>
#include <functional>
#include <string>

#include "core/result.hpp"

namespace orbin::platform {

// Runs `body` on a new thread with a stack of exactly `stack_bytes` and waits for it.
// std::thread cannot choose its stack size; pthread attributes can.
// The error is the OS cause of a failed thread start.
Result<void> run_on_thread_with_stack(std::size_t stack_bytes, std::function<void()> body);

// Starts `body` on a detached thread. The error is the OS cause of a failed start.
Result<void> start_detached(std::function<void()> body);

}  // namespace orbin::platform
