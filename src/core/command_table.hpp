#pragma once
#include <optional>
#include <span>
#include <string_view>

#include "core/command.hpp"

namespace orbin {

struct CommandRow {
  std::string_view name;
  CommandKind kind;
};

// Every command of the program in registration order, with its kind: a command is added by a
// row here and its body in its module.
extern const std::span<const CommandRow> kCommandTable;

std::optional<std::size_t> command_position(std::string_view name);

}  // namespace orbin
