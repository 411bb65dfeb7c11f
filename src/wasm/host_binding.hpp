#pragma once
// Registration of orbin:extension/host-api with the component linker: one thunk per function
// lifts the arguments, calls the HostApi operation of the store's extension and lowers the
// result. No C++ exception ever crosses into wasmtime: a thunk that fails traps the guest.
#include <wasmtime.h>

#include <array>
#include <exception>
#include <tuple>
#include <type_traits>
#include <utility>

#include "core/result.hpp"
#include "wasm/host_api.hpp"
#include "wasm/values.hpp"

namespace orbin::wasm {

// Finds the HostApi of the extension from its store's data.
using HostStateGetter = HostApi* (*)(void* store_data);

struct HostRegistration {
  wasmtime_component_func_callback_t callback;
  const FuncDesc* desc;
};

// One registration per host function, in registration order (generated).
extern const std::array<HostRegistration, kHostFunctionCount> kHostRegistrations;

// Defines the empty orbin:extension/common-types@0.1.0 instance, then orbin:extension/host-api@0.1.0
// with every function of the table; stops at the first definition the linker refuses.
Result<void> add_to_linker(wasmtime_component_linker_t* linker, HostStateGetter getter);

namespace detail {

struct HostBinding {
  HostStateGetter getter;
};

template <class Method, Method M>
struct HostThunkImpl;

template <class R, class... A, R (HostApi::*M)(A...)>
struct HostThunkImpl<R (HostApi::*)(A...), M> {
  template <std::size_t... I>
  static std::tuple<std::decay_t<A>...> lift_args(const wasmtime_component_val_t* args, std::index_sequence<I...>) {
    return std::tuple<std::decay_t<A>...>{Wit<std::decay_t<A>>::lift(args[I])...};
  }

  static wasmtime_error_t* call(void* env, wasmtime_context_t* context, const wasmtime_component_func_type_t*,
                                wasmtime_component_val_t* args, std::size_t nargs, wasmtime_component_val_t* results,
                                std::size_t nresults) noexcept {
    try {
      constexpr std::size_t kResults = std::is_void_v<R> ? 0 : 1;
      if (nargs != sizeof...(A) || nresults != kResults)
        return wasmtime_error_new("host function called with the wrong number of values");
      HostApi* host = static_cast<const HostBinding*>(env)->getter(wasmtime_context_get_data(context));
      if (!host) return wasmtime_error_new("host function called outside an extension");
      auto lifted = lift_args(args, std::index_sequence_for<A...>{});
      auto invoke = [&](auto&&... a) { return (host->*M)(std::move(a)...); };
      if constexpr (std::is_void_v<R>) {
        std::apply(invoke, std::move(lifted));
      } else {
        R result = std::apply(invoke, std::move(lifted));
        OwnedVal lowered;
        Wit<R>::lower(result, lowered.get());
        results[0] = lowered.release();
      }
      return nullptr;
    } catch (const std::exception& e) {
      return wasmtime_error_new(e.what());
    } catch (...) {
      return wasmtime_error_new("host function failed");
    }
  }
};

}  // namespace detail

template <auto M>
struct HostThunk : detail::HostThunkImpl<decltype(M), M> {};

}  // namespace orbin::wasm
