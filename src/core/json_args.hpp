#pragma once
// Parsing a call's JSON argument text. Arrays of byte values directly under the argument
// object (file contents, gzip data) are kept as binary values instead of arrays of JSON
// numbers: a 10 MB save would otherwise become ten million DOM nodes. The argument readers
// accept both forms, so the choice is invisible to commands.
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace orbin {

// The error is the parser's description of the fault.
Result<Json> parse_call_arguments(std::string_view json_text);

}  // namespace orbin
