#pragma once
#include <string>
#include <variant>
#include <vector>

#include "core/bytes.hpp"
#include "core/json.hpp"
#include "core/json_args.hpp"
#include "core/reply.hpp"

namespace orbin {

// A call's body that arrived as raw bytes instead of JSON.
struct RawBody {
  Bytes bytes;
};

using CallBody = std::variant<Json, RawBody>;

// One call of one of the program's commands, as the platform hands it over. Owned by the
// dispatcher from then on; exactly one answer is given through `reply`.
struct CommandCall {
  std::string name;
  CallBody body;
  std::string window_label;  // the calling web view's window
  Reply reply;
  // Keys the argument text gave twice inside an argument's object (see parse_call_arguments).
  std::vector<RepeatedKey> repeated_keys{};
};

enum class CommandKind { Plain, Async };

}  // namespace orbin
