/*
 * Runs a callable on a joined pthread or a detached std::thread, turning a failed start into an
 * error Result.
 */
#include "platform/thread.hpp"

#include <pthread.h>

#include <system_error>
#include <thread>

#include "core/os_error.hpp"

namespace orbin::platform {
namespace {

void* trampoline(void* arg) {
  (*static_cast<std::function<void()>*>(arg))();
  return nullptr;
}

}  // namespace

Result<void> run_on_thread_with_stack(std::size_t stack_bytes, std::function<void()> body) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return fail(os_error_text(rc));
  int rc = pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread;
  // The thread borrows `body` by address, which stays valid because the join below comes before
  // the return.
  if (rc == 0) rc = pthread_create(&thread, &attr, trampoline, &body);
  pthread_attr_destroy(&attr);
  if (rc != 0) return fail(os_error_text(rc));
  pthread_join(thread, nullptr);
  return {};
}

Result<void> start_detached(std::function<void()> body) {
  try {
    // The new thread owns the callable, since this function returns without waiting.
    std::thread(std::move(body)).detach();
  } catch (const std::system_error& e) {
    return fail(os_error_text(e.code()));
  }
  return {};
}

}  // namespace orbin::platform
