#pragma once
// Parameter descriptors of a command: a JSON argument read under its key, a state object
// taken from the managed state by type, or the application handle.
#include <functional>
#include <span>
#include <string_view>

#include "core/app_handle.hpp"
#include "core/command.hpp"
#include "core/json_read.hpp"
#include "core/messages.hpp"
#include "core/result.hpp"

namespace orbin {

struct ArgSource {
  std::string_view command;
  const CallBody& body;
  AppHandle& app;
  std::span<const RepeatedKey> repeated_keys;
};

template <class T>
struct ArgParam {
  using value_type = T;
  std::string_view key;

  Result<T> read(const ArgSource& src) const {
    if (std::holds_alternative<RawBody>(src.body))
      return fail(messages::invalid_args(key, src.command, messages::bytes_payload(src.command, key)));
    const Json& body = std::get<Json>(src.body);
    const Json* value = nullptr;
    if (body.is_object()) {
      auto it = body.find(key);
      if (it != body.end()) value = &*it;
    }
    if (!value) {
      if constexpr (json_read::is_optional<T>::value) return T{};
      return fail(messages::invalid_args(key, src.command, messages::missing_required_key(src.command, key)));
    }
    if constexpr (json_read::RefusesRepeatedFields<T>) {
      for (const auto& repeat : src.repeated_keys)
        if (repeat.argument == key && json_read::is_record_field<T>(repeat.key))
          return fail(messages::invalid_args(key, src.command, fmt::format("duplicate field `{}`", repeat.key)));
    }
    auto r = json_read::read<T>(*value);
    if (!r) return fail(messages::invalid_args(key, src.command, r.error()));
    return r;
  }
};

// A JSON argument of type T under `key`. Keys are exact and case-sensitive.
template <class T>
constexpr ArgParam<T> arg(std::string_view key) {
  return {key};
}

template <class T>
struct StateParam {
  using value_type = std::reference_wrapper<T>;
  Result<value_type> read(const ArgSource& src) const {
    auto object = src.app.state().template try_get<T>();
    if (!object) return fail(fmt::format("state not managed for a parameter of command `{}`", src.command));
    // Managed state lives until the process ends, so handing out a reference is safe.
    return std::ref(*object);
  }
};

template <class T>
constexpr StateParam<T> state() {
  return {};
}

struct AppParam {
  using value_type = std::reference_wrapper<AppHandle>;
  Result<value_type> read(const ArgSource& src) const { return std::ref(src.app); }
};

constexpr AppParam app() { return {}; }

}  // namespace orbin
