#pragma once
// The dispatcher's own message texts; each command module keeps its texts beside its code.
#include <fmt/format.h>

#include <string>
#include <string_view>

namespace orbin::messages {

inline std::string invalid_args(std::string_view key, std::string_view command, std::string_view cause) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, cause);
}
inline std::string missing_required_key(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}
inline std::string bytes_payload(std::string_view command, std::string_view key) {
  return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command, key);
}
inline std::string command_not_found(std::string_view command) { return fmt::format("Command {} not found", command); }

// Our own: an answer route destroyed without an answer (a body that lost its call).
inline constexpr std::string_view kDroppedUnanswered = "command ended without an answer";

}  // namespace orbin::messages
