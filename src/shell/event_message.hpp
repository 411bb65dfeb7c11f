#pragma once
// The text in which an event crosses the bridge to a page, made on the emitting thread.
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace orbin::shell {

// `message` is `[paths, {"event": name, "payload": payload}]` as JSON text with a null in the
// place of each long string, which crosses in `side` instead (end to end, in the order of the
// paths), its length in UTF-16 units in `lengths` (a JSON array). A string is long from 256
// bytes on, when it is valid UTF-8 and holds no NUL.
struct EventMessage {
  std::string message;
  std::string lengths = "[";
  std::string side;
};

EventMessage write_event_message(std::string_view event, const Json& payload);

}  // namespace orbin::shell
