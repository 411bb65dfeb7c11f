#pragma once
// Parsing a call's JSON argument text. Byte payloads (file contents, archives) arrive as JSON
// arrays of numbers 0-255 and can be tens of megabytes; building one JSON node per byte costs
// far more than the work itself. Long arrays of byte values are therefore read by a tight
// scanner and stored as binary values, which the readers treat exactly as the array.
#include <optional>
#include <string_view>

#include "core/json.hpp"

namespace orbin {

// Arrays of at least this many byte values become binary values; shorter ones stay arrays.
inline constexpr std::size_t kBinaryArrayMinimum = 256;

// The parsed value, or nothing when `text` is not JSON.
std::optional<Json> parse_call_body(std::string_view text);

// Turns every binary value inside `value` back into an array of numbers.
void expand_binary_values(Json& value);

}  // namespace orbin
