#pragma once
// What a value kept in a host table holds on the heap, as the host-state budget counts it: a
// string its length, a list its elements (their own size and what they hold), an option, pair
// or record what its parts hold. Capacities and the allocator's headers are left out; the
// tables add a fixed share per entry for the node that holds it.
#include <cstddef>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "wasm/values.hpp"

namespace orbin::wasm {

inline std::size_t heap_bytes(const std::string& text) { return text.size(); }

template <class T>
requires std::is_arithmetic_v<T> || std::is_enum_v<T>
constexpr std::size_t heap_bytes(const T&) { return 0; }

template <class T>
std::size_t heap_bytes(const std::optional<T>& value);
template <class T>
std::size_t heap_bytes(const std::vector<T>& items);
template <class A, class B>
std::size_t heap_bytes(const std::pair<A, B>& pair);
template <detail::IsRecord T>
std::size_t heap_bytes(const T& record);

template <class T>
std::size_t heap_bytes(const std::optional<T>& value) {
  return value ? heap_bytes(*value) : 0;
}

template <class T>
std::size_t heap_bytes(const std::vector<T>& items) {
  std::size_t bytes = items.size() * sizeof(T);
  for (const auto& item : items) bytes += heap_bytes(item);
  return bytes;
}

template <class A, class B>
std::size_t heap_bytes(const std::pair<A, B>& pair) {
  return heap_bytes(pair.first) + heap_bytes(pair.second);
}

template <detail::IsRecord T>
std::size_t heap_bytes(const T& record) {
  return std::apply([&](const auto&... field) { return (std::size_t{0} + ... + heap_bytes(record.*(field.member))); },
                    WitRecord<T>::fields);
}

// What one entry of a map takes: the node (its links and the allocator's header beside the key
// and value themselves) and what the key and value hold.
inline constexpr std::size_t kNodeOverhead = 48;
template <class K, class V>
std::size_t node_bytes(const K& key, const V& value) {
  return kNodeOverhead + sizeof(K) + sizeof(V) + heap_bytes(key) + heap_bytes(value);
}

}  // namespace orbin::wasm
