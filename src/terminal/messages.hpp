#pragma once
// The message texts both kinds of terminal answer.
#include <fmt/format.h>

#include <cstdint>
#include <string>

namespace orbin::terminal::messages {

inline std::string not_found(std::uint32_t id) { return fmt::format("Terminal {} not found", id); }
inline std::string input_full(std::uint32_t id) { return fmt::format("Terminal {} input is full", id); }

}  // namespace orbin::terminal::messages
