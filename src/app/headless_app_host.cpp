/*
 * Stores what start-up installs, then runs the setup step ahead of the body, so the body finds the
 * data folder and database ready.
 */
#include "app/headless_app_host.hpp"

#include <fmt/format.h>

#include "app/app.hpp"
#include "core/messages.hpp"

namespace orbin {

HeadlessAppHost::HeadlessAppHost(EventSink& events, std::function<int(HeadlessAppHost&)> body)
    : app_(events, state_, tasks_), body_(std::move(body)) {}

Result<void> HeadlessAppHost::build(std::unique_ptr<config::AppContext> context) {
  context_ = std::move(context);
  return {};
}

int HeadlessAppHost::run_loop() {
  if (setup_) {
    if (auto r = setup_(app_); !r)
      fail_startup(fmt::format("Failed to setup app: error encountered during setup hook: {}", r.error()));
  }
  return body_ ? body_(*this) : 0;
}

void HeadlessAppHost::call(CommandCall call) {
  // Without a dispatcher, a call ends the same way as one that the dispatcher turns down.
  if (dispatcher_ && dispatcher_(call)) return;
  call.reply.err(messages::command_not_found(call.name));
}

}  // namespace orbin
