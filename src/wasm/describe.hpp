#pragma once
// A compact text form of any value of the world's types, for logs and test records:
// strings quoted, records as {field: value, ...}, enums by case name, options as none or the value.
#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "wasm/values.hpp"

namespace orbin::wasm {

template <class T>
std::string describe(const T& value);

namespace detail {
template <class T>
struct Describe {
  static std::string of(const T& value) {
    if constexpr (IsRecord<T>) {
      std::string out = "{";
      bool first = true;
      std::apply(
          [&](const auto&... field) {
            ((out += (first ? "" : ", ") + std::string(field.name) + ": " + describe(value.*(field.member)),
              first = false),
             ...);
          },
          WitRecord<T>::fields);
      return out + "}";
    } else if constexpr (IsEnum<T>) {
      return std::string(WitEnum<T>::cases.at(static_cast<std::size_t>(value)));
    } else if constexpr (std::is_same_v<T, bool>) {
      return value ? "true" : "false";
    } else {
      return fmt::format("{}", value);
    }
  }
};
template <>
struct Describe<std::string> {
  static std::string of(const std::string& value) { return fmt::format("\"{}\"", value); }
};
template <class T>
struct Describe<std::vector<T>> {
  static std::string of(const std::vector<T>& value) {
    std::string out = "[";
    for (std::size_t i = 0; i < value.size(); ++i) out += (i ? ", " : "") + describe(value[i]);
    return out + "]";
  }
};
template <class T>
struct Describe<std::optional<T>> {
  static std::string of(const std::optional<T>& value) { return value ? describe(*value) : "none"; }
};
template <class A, class B>
struct Describe<std::pair<A, B>> {
  static std::string of(const std::pair<A, B>& value) {
    // Formatted rather than "(" + text...: gcc 12 at -O3 flags that form with a false -Wrestrict.
    return fmt::format("({}, {})", describe(value.first), describe(value.second));
  }
};
}  // namespace detail

template <class T>
std::string describe(const T& value) {
  return detail::Describe<T>::of(value);
}

}  // namespace orbin::wasm
