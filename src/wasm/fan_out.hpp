#pragma once
// How a fan-out asks the loaded extensions: one after another, each call under the runtime's
// lock and its own full bound, never cut short by the others. The fan-out as a whole has the
// bound of one call: once that has passed, the extensions not yet asked are not asked, so a
// fan-out takes at most its bound and the one call running when it passed. Each extension not
// asked is recorded as failed, "not asked: {feature} ran past {N} s", in the diagnostics records
// passed (none: nowhere) and handed to `left_out`. An extension whose call ran past the
// fan-out's bound is asked after the others the next time, so that no one extension early in
// the order takes the bound every time and keeps the rest from being asked.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "extensions/diagnostics.hpp"
#include "wasm/runtime.hpp"

namespace orbin::wasm {

struct FanOut {
  std::string_view feature;  // named in its messages
  extensions::ExtensionDiagnosticsStore* diagnostics = nullptr;
  // Hears of each extension not asked and why; none: only the records do.
  std::function<void(const std::string& id, const std::string& why)> left_out = {};
};

// What a fan-out tells of an extension it did not ask, having used its bound.
std::string not_asked(std::string_view feature, std::chrono::milliseconds bound);

// Asks the loaded extensions in the fan-out's order, under the lock, until `ask(id, extension)`
// answers true (the fan-out has what it wants) or the bound has passed.
void ask_in_turn(WasmExtensionRuntime& runtime, const FanOut& fan_out,
                 const std::function<bool(const std::string& id, LoadedWasmExtension& extension)>& ask);

}  // namespace orbin::wasm
