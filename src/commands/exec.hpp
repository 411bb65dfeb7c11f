#pragma once
// `exec`: one program run to its end, answered with its whole output.
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/registry.hpp"

namespace orbin {

struct ExecResult {
  std::string stdout_text;
  std::string stderr_text;
  std::optional<int> exit_code;  // none when the program was ended at the time limit
  bool timed_out = false;
};
void to_json(Json& out, const ExecResult& result);

void register_exec_commands(CommandRegistry& registry);

}  // namespace orbin
