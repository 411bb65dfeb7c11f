#pragma once
// Parsing a call's JSON argument text. Arrays of byte values directly under the argument
// object (file contents, gzip data) are kept as binary values instead of arrays of JSON
// numbers: a 10 MB save would otherwise become ten million DOM nodes. The argument readers
// accept both forms, so the choice is invisible to commands.
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace orbin {

// A key given twice in the object that is one argument's value, as in
// {"report": {"id": 1, "id": 2}}. The parsed value keeps the last one (as every object does);
// a record reader that must refuse repeats learns of them from here.
struct RepeatedKey {
  std::string argument;
  std::string key;
  bool operator==(const RepeatedKey&) const = default;
};

// The error is the parser's description of the fault. With `repeated_keys`, the keys given
// twice inside argument objects are added to it, each once, in the order met.
Result<Json> parse_call_arguments(std::string_view json_text, std::vector<RepeatedKey>* repeated_keys = nullptr);

}  // namespace orbin
