#pragma once
// The typed handles of an extension instance's exports and the call through one of them.
#include <wasmtime.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <exception>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <type_traits>

#include "wasm/execution_bound.hpp"
#include "wasm/handles.hpp"
#include "wasm/host_api.hpp"
#include "wasm/values.hpp"
#include "wasm/world_types.hpp"

namespace orbin::wasm {

enum class Export : std::size_t;

// A call that did not produce a result: a trap, an interrupt, or a value that could not be
// converted. The message is wasmtime's description on one line.
struct CallFailure {
  std::string message;
  bool ran_out = false;  // the execution bound's interrupt ended it
};

template <class R>
using CallResult = tl::expected<R, CallFailure>;

// One handle per export, in declaration order, each checked against the world's type. Valid
// only with the store the instance lives in (wasmtime aborts on any other).
struct ExtensionBindings {
  std::array<wasmtime_component_func_t, kExportFunctionCount> funcs{};
  std::chrono::milliseconds call_bound = kExtensionCallBound;  // of each call through them
  // Set once a call through them ran out its bound: the instance cannot be entered again, so
  // the runtime instantiates the extension anew (WasmExtensionRuntime). A trap of the
  // extension's own leaves it as it is.
  mutable bool ran_out = false;
};

// Lowers the arguments, calls the function under the execution bound `bound` and lifts its
// result; a function's own `result<..., string>` comes back unchanged as the value.
template <class R, class... A>
CallResult<R> call_func(const wasmtime_component_func_t& func, wasmtime_context_t* context,
                        std::chrono::milliseconds bound, const A&... args) {
  constexpr std::size_t kResults = std::is_void_v<R> ? 0 : 1;
  try {
    std::array<OwnedVal, sizeof...(A)> lowered;
    std::size_t next = 0;
    ((Wit<A>::lower(args, lowered[next++].get())), ...);
    std::array<wasmtime_component_val_t, sizeof...(A)> raw{};
    for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = lowered[i].get();
    std::array<OwnedVal, kResults> results;
    std::array<wasmtime_component_val_t, kResults> raw_results{};
    arm_deadline(context, bound);
    auto* error =
        wasmtime_component_func_call(&func, context, raw.data(), raw.size(), raw_results.data(), raw_results.size());
    for (std::size_t i = 0; i < kResults; ++i) results[i].get() = raw_results[i];
    if (error) {
      // The store's data is the extension's host side (see new_extension_store).
      if (auto* host = static_cast<HostApi*>(wasmtime_context_get_data(context))) host->instance_trapped();
      std::string message = error_text(error);
      // The epoch's interrupt and a WASI wait's deadline end the call alike; nothing the guest
      // does of itself traps with this text.
      const bool ran_out = std::string_view(message).ends_with(kInterruptTrap);
      return tl::unexpected(CallFailure{std::move(message), ran_out});
    }
    if constexpr (std::is_void_v<R>) {
      return {};
    } else {
      return Wit<R>::lift(results[0].get());
    }
  } catch (const std::exception& e) {
    return tl::unexpected(CallFailure{e.what()});
  }
}

template <class R, class... A>
CallResult<R> call(const ExtensionBindings& bindings, Export which, wasmtime_context_t* context, const A&... args) {
  auto answer = call_func<R>(bindings.funcs[static_cast<std::size_t>(which)], context, bindings.call_bound, args...);
  if (!answer && answer.error().ran_out) bindings.ran_out = true;
  return answer;
}

}  // namespace orbin::wasm
