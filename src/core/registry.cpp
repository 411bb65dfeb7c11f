/*
 * Stores command bodies in a vector parallel to kCommandTable, so one position found from a name
 * indexes both the table row and its entry.
 */
#include "core/registry.hpp"

#include <fmt/format.h>

namespace orbin {

void CommandRegistry::add(std::string_view name, CommandEntry run) {
  auto position = command_position(name);
  if (!position) throw std::logic_error(fmt::format("command {} is not in the command table", name));
  const CommandRow& row = kCommandTable[*position];
  if (rows_[*position]) throw std::logic_error(fmt::format("command {} registered twice", name));
  rows_[*position] = Entry{row.name, row.kind, std::move(run)};
}

const CommandRegistry::Entry* CommandRegistry::find(std::string_view name) const {
  auto position = command_position(name);
  if (!position || !rows_[*position]) return nullptr;
  // Points into rows_, which add fills but never resizes, so later registrations leave the pointer
  // valid.
  return &*rows_[*position];
}

std::vector<const CommandRegistry::Entry*> CommandRegistry::registered() const {
  std::vector<const Entry*> out;
  for (const auto& row : rows_)
    if (row) out.push_back(&*row);
  return out;
}

}  // namespace orbin
