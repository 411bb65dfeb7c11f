#pragma once
#include "core/app_handle.hpp"
#include "core/command.hpp"
#include "core/registry.hpp"

namespace orbin {

class Dispatcher {
 public:
  Dispatcher(const CommandRegistry& registry, AppHandle& app) : registry_(registry), app_(app) {}

  // True when the name is a registered command: a plain call has been answered, an
  // asynchronous one handed whole to a task that will answer it. False leaves the call
  // untouched for the platform, which answers "Command {} not found".
  bool dispatch(CommandCall& call);

 private:
  const CommandRegistry& registry_;
  AppHandle& app_;
};

// Runs an entry and turns any exception into the call's error answer: a body that throws
// answers its own call and the process lives on.
void run_guarded(const CommandEntry& entry, CommandCall& call, AppHandle& app) noexcept;

}  // namespace orbin
