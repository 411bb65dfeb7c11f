#pragma once
// Field order is part of every record's contract, so the whole program speaks ordered_json.
#include <nlohmann/json.hpp>
#include <optional>

namespace orbin {
using Json = nlohmann::ordered_json;

// An optional member as the answers write it: its value, or null when it is absent.
template <class T>
Json json_or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}
}  // namespace orbin
