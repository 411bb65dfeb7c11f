#pragma once
// Field order is part of every record's contract, so the whole program speaks ordered_json.
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "core/result.hpp"

namespace orbin {
using Json = nlohmann::ordered_json;

// Defines `to_json` for a record answered as the object of the members named, each under its
// own name, in the order given: the JSON library's field macros, for the ordered JSON spoken
// here. Used in the record's namespace.
#define ORBIN_JSON_OBJECT(Type, ...)                                                 \
  inline void to_json(::orbin::Json& nlohmann_json_j, const Type& nlohmann_json_t) { \
    NLOHMANN_JSON_EXPAND(NLOHMANN_JSON_PASTE(NLOHMANN_JSON_TO, __VA_ARGS__))         \
  }

// An optional member as the answers write it: its value, or null when it is absent.
template <class T>
Json json_or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// The document `text` holds, or the reader's own description of where it stops being JSON
// (a value, never an exception). `watch`, when given, sees each event of the read as it
// happens, to note a key or to drop a value by answering false.
Result<Json> parse_json(std::string_view text, const Json::parser_callback_t& watch = nullptr);
}  // namespace orbin
