/*
 * Runs the app with a supplied function in place of an event loop: run_loop calls the setup hook
 * first, then returns the body's result, or 0 without a body.
 */
#include "lib/headless_platform.hpp"

#include <fmt/format.h>

#include "core/messages.hpp"
#include "lib/app.hpp"

namespace orbin {

HeadlessPlatform::HeadlessPlatform(EventSink& events, std::function<int(HeadlessPlatform&)> body)
    : app_(events, state_, tasks_), body_(std::move(body)) {}

Result<void> HeadlessPlatform::build(std::unique_ptr<config::AppContext> context) {
  context_ = std::move(context);
  return {};
}

int HeadlessPlatform::run_loop() {
  if (setup_) {
    if (auto r = setup_(app_); !r)
      fail_startup(fmt::format("Failed to setup app: error encountered during setup hook: {}", r.error()));
  }
  return body_ ? body_(*this) : 0;
}

void HeadlessPlatform::call(CommandCall call) {
  // A dispatcher returning false, or none being set, leads to the not-found reply.
  if (dispatcher_ && dispatcher_(call)) return;
  call.reply.err(messages::command_not_found(call.name));
}

}  // namespace orbin
