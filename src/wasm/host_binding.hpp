#pragma once
// Registration of orbin:extension/host-api with the component linker: one thunk per function
// lifts the arguments, calls the HostApi operation of the store's extension and lowers the
// result. No C++ exception ever crosses into wasmtime: a thunk that fails traps the guest.
#include <orbin_capi.h>
#include <wasmtime.h>

#include <array>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "core/bytes.hpp"
#include "core/result.hpp"
#include "wasm/host_api.hpp"
#include "wasm/values.hpp"

namespace orbin::wasm {

// Finds the HostApi of the extension from its store's data.
using HostStateGetter = HostApi* (*)(void* store_data);

namespace detail {

struct HostBinding {
  HostStateGetter getter;
};

// Defines one function under `name` in the host-api instance; the definition owns `binding`
// from then on, even when the linker refuses it.
using HostDefiner = Result<void> (*)(wasmtime_component_linker_instance_t* instance, std::string_view name,
                                     HostBinding* binding);

}  // namespace detail

struct HostRegistration {
  detail::HostDefiner define;
  const FuncDesc* desc;
};

// One registration per host function, in registration order (generated).
extern const std::array<HostRegistration, kHostFunctionCount> kHostRegistrations;

// Defines the empty orbin:extension/common-types@0.1.0 instance, then orbin:extension/host-api@0.1.0
// with every function of the table; stops at the first definition the linker refuses.
Result<void> add_to_linker(wasmtime_component_linker_t* linker, HostStateGetter getter);

namespace detail {

void delete_binding(void* binding);
Result<void> defined(wasmtime_error_t* error);

// Runs `body` with the HostApi of the extension whose store runs the call, turning an exception
// into the error that traps the guest.
template <class Body>
wasmtime_error_t* with_host(void* binding, wasmtime_context_t* context, Body&& body) noexcept {
  try {
    HostApi* host = static_cast<const HostBinding*>(binding)->getter(wasmtime_context_get_data(context));
    if (!host) return wasmtime_error_new("host function called outside an extension");
    return body(*host);
  } catch (const std::exception& e) {
    return wasmtime_error_new(e.what());
  } catch (...) {
    return wasmtime_error_new("host function failed");
  }
}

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
    return with_host(env, context, [&](HostApi& host) -> wasmtime_error_t* {
      constexpr std::size_t kResults = std::is_void_v<R> ? 0 : 1;
      if (nargs != sizeof...(A) || nresults != kResults)
        return wasmtime_error_new("host function called with the wrong number of values");
      auto lifted = lift_args(args, std::index_sequence_for<A...>{});
      auto invoke = [&](auto&&... a) { return (host.*M)(std::move(a)...); };
      if constexpr (std::is_void_v<R>) {
        std::apply(invoke, std::move(lifted));
      } else {
        R result = std::apply(invoke, std::move(lifted));
        OwnedVal lowered;
        Wit<R>::lower(result, lowered.get());
        results[0] = lowered.release();
      }
      return nullptr;
    });
  }

  static Result<void> define(wasmtime_component_linker_instance_t* instance, std::string_view name,
                             HostBinding* binding) {
    return defined(wasmtime_component_linker_instance_add_func(instance, name.data(), name.size(), &call, binding,
                                                               delete_binding));
  }
};

void answer_bytes(orbin_byte_answer_t* answer, const WitResult<Bytes>& result);
void answer_void(orbin_byte_answer_t* answer, const WitResult<void>& result);

// Functions of byte lists cross by type (see orbin_capi.h): as values, each byte would cost the
// size of a whole value while it crosses.
template <WitResult<Bytes> (HostApi::*M)(std::string)>
struct HostThunkImpl<WitResult<Bytes> (HostApi::*)(std::string), M> {
  static wasmtime_error_t* call(void* env, wasmtime_context_t* context, const char* path, std::size_t path_length,
                                orbin_byte_answer_t* answer) noexcept {
    return with_host(env, context, [&](HostApi& host) -> wasmtime_error_t* {
      answer_bytes(answer, (host.*M)(std::string(path, path_length)));
      return nullptr;
    });
  }

  static Result<void> define(wasmtime_component_linker_instance_t* instance, std::string_view name,
                             HostBinding* binding) {
    return defined(orbin_component_linker_instance_add_bytes_reader(instance, name.data(), name.size(), &call, binding,
                                                                    delete_binding));
  }
};

template <WitResult<void> (HostApi::*M)(std::string, Bytes)>
struct HostThunkImpl<WitResult<void> (HostApi::*)(std::string, Bytes), M> {
  static wasmtime_error_t* call(void* env, wasmtime_context_t* context, const char* path, std::size_t path_length,
                                const std::uint8_t* bytes, std::size_t length, orbin_byte_answer_t* answer) noexcept {
    return with_host(env, context, [&](HostApi& host) -> wasmtime_error_t* {
      answer_void(answer, (host.*M)(std::string(path, path_length), Bytes(bytes, bytes + length)));
      return nullptr;
    });
  }

  static Result<void> define(wasmtime_component_linker_instance_t* instance, std::string_view name,
                             HostBinding* binding) {
    return defined(orbin_component_linker_instance_add_bytes_writer(instance, name.data(), name.size(), &call, binding,
                                                                    delete_binding));
  }
};

}  // namespace detail

template <auto M>
struct HostThunk : detail::HostThunkImpl<decltype(M), M> {};

}  // namespace orbin::wasm
