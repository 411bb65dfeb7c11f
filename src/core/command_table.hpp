#pragma once
#include <array>
#include <optional>
#include <string_view>

#include "core/command.hpp"

namespace orbin {

struct CommandRow {
  std::string_view name;
  CommandKind kind;
};

inline constexpr std::size_t kCommandCount = 193;

// Every command of the program in registration order, with its kind.
extern const std::array<CommandRow, kCommandCount> kCommandTable;

std::optional<std::size_t> command_position(std::string_view name);

}  // namespace orbin
