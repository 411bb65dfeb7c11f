#pragma once
// The dispatcher's own message texts, and the texts that several command modules or services
// answer; every other module keeps its texts beside its code.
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

// ---- reading files and folders, the cause after the colon
inline std::string failed_to_open_file(std::string_view cause) { return fmt::format("Failed to open file: {}", cause); }
inline std::string failed_to_read_file(std::string_view cause) { return fmt::format("Failed to read file: {}", cause); }
inline std::string failed_to_read_file(std::string_view path, std::string_view cause) {
  return fmt::format("Failed to read file '{}': {}", path, cause);
}
inline std::string failed_to_read_dir(std::string_view path, std::string_view cause) {
  return fmt::format("Failed to read dir '{}': {}", path, cause);
}
inline std::string failed_to_read_entry(std::string_view cause) {
  return fmt::format("Failed to read entry: {}", cause);
}

// ---- a child's or a terminal's output reader that could not start, the OS cause after it
inline std::string failed_to_spawn_reader_thread(std::string_view cause) {
  return fmt::format("Failed to spawn reader thread: {}", cause);
}

}  // namespace orbin::messages
