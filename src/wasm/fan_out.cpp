/*
 * Walks the loaded extensions under the runtime's lock and looks at the clock between calls, never
 * interrupting one. The `ran_past` list in the runtime's tables is the memory from one fan-out to
 * the next: it shapes the order at the start and is updated after each call. Fan-outs for
 * different features share it, so being slow for one feature puts an extension last for the others
 * too.
 */
#include "wasm/fan_out.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "core/log.hpp"

namespace orbin::wasm {
namespace {

using Clock = std::chrono::steady_clock;
using Tables = WasmExtensionRuntime::Tables;

std::string seconds(std::chrono::milliseconds bound) {
  return fmt::format("{:g} s", static_cast<double>(bound.count()) / 1000);
}

// The table's order, those whose call last ran past a fan-out's bound after the others, the
// latest of them at the end. Ids no longer loaded leave the list.
std::vector<std::string> order_of(Tables& tables) {
  std::erase_if(tables.ran_past, [&](const std::string& id) { return !tables.extensions.contains(id); });
  std::vector<std::string> order;
  order.reserve(tables.extensions.size());
  for (const auto& [id, extension] : tables.extensions)
    if (std::find(tables.ran_past.begin(), tables.ran_past.end(), id) == tables.ran_past.end()) order.push_back(id);
  order.insert(order.end(), tables.ran_past.begin(), tables.ran_past.end());
  return order;
}

void asked_last_next_time(Tables& tables, const std::string& id) {
  // Erasing first keeps an id in the list once, at its newest place.
  std::erase(tables.ran_past, id);
  tables.ran_past.push_back(id);
}

}  // namespace

std::string not_asked(std::string_view feature, std::chrono::milliseconds bound) {
  return fmt::format("not asked: {} ran past {}", feature, seconds(bound));
}

void ask_in_turn(WasmExtensionRuntime& runtime, const FanOut& fan_out,
                 const std::function<bool(const std::string& id, LoadedWasmExtension& extension)>& ask) {
  runtime.locked([&](Tables& tables) {
    const std::chrono::milliseconds bound = runtime.bounds().call_bound;
    const Clock::time_point ends_by = Clock::now() + bound;
    // A copy, so the changes made to `ran_past` below do not disturb the loop.
    const std::vector<std::string> order = order_of(tables);
    for (auto id = order.begin(); id != order.end(); ++id) {
      if (Clock::now() >= ends_by) {
        const std::string why = not_asked(fan_out.feature, bound);
        log::warn(log::kExtensionWasm, "WASM {} ran past {}: {} extensions not asked", fan_out.feature, seconds(bound),
                  order.end() - id);
        for (; id != order.end(); ++id) {
          if (fan_out.diagnostics) fan_out.diagnostics->report_error(*id, why);
          if (fan_out.left_out) fan_out.left_out(*id, why);
        }
        return;
      }
      // `at` throws for an id that has left the table, so `ask` must not unload extensions.
      const bool done = ask(*id, tables.extensions.at(*id));
      // The time counts from the fan-out's start, not the call's: with a 30 s bound, if A takes 29
      // s and then B 2 s, B is the one moved to the end.
      if (Clock::now() >= ends_by)
        asked_last_next_time(tables, *id);
      else
        std::erase(tables.ran_past, *id);
      if (done) return;
    }
  });
}

}  // namespace orbin::wasm
