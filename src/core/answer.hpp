#pragma once
// Turning a body's success value into the JSON text of its answer.
#include <optional>
#include <string>
#include <utility>

#include "core/bytes.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace orbin {

// A success value already written as JSON text: large results go straight to text instead of
// through a JSON document.
struct JsonText {
  std::string text;
};

std::string bytes_to_json_text(const Bytes& bytes);
std::string json_text(const Json& value);

template <class T>
struct is_std_optional : std::false_type {};
template <class T>
struct is_std_optional<std::optional<T>> : std::true_type {};

// A text answer is handed on, not copied: it can be hundreds of megabytes.
inline std::string answer_text(JsonText&& value) { return std::move(value.text); }

template <class T>
std::string answer_text(const T& value) {
  if constexpr (std::is_same_v<T, Unit>) {
    return "null";
  } else if constexpr (std::is_same_v<T, Bytes>) {
    // Byte results can be many megabytes; write them as text without building a JSON array.
    return bytes_to_json_text(value);
  } else if constexpr (is_std_optional<T>::value) {
    if (!value) return "null";
    return answer_text(*value);
  } else if constexpr (std::is_same_v<T, JsonText>) {
    return value.text;
  } else if constexpr (std::is_same_v<T, Json>) {
    return json_text(value);
  } else {
    return json_text(Json(value));
  }
}

}  // namespace orbin
