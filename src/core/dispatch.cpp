#include "core/dispatch.hpp"

#include <exception>
#include <memory>

namespace orbin {

void run_guarded(const CommandEntry& entry, CommandCall& call, AppHandle& app) noexcept {
  try {
    entry(call, app);
  } catch (const std::exception& e) {
    call.reply.err(e.what());
  } catch (...) {
    call.reply.err("unknown error");
  }
}

bool Dispatcher::dispatch(CommandCall& call) {
  const CommandRegistry::Entry* entry = registry_.find(call.name);
  if (!entry) return false;
  if (entry->kind == CommandKind::Plain) {
    run_guarded(entry->run, call, app_);
    return true;
  }
  // std::function needs a copyable callable, so the moved call travels in a shared box.
  auto owned = std::make_shared<CommandCall>(std::move(call));
  AppHandle& app = app_;
  app_.tasks().spawn([entry, owned, &app] { run_guarded(entry->run, *owned, app); });
  return true;
}

}  // namespace orbin
