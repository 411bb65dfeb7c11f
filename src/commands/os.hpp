#pragma once
// Facts about the machine and the process environment: host, folders, variables, shell.
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/registry.hpp"

namespace orbin {

struct OsInfo {
  std::string platform;
  std::string arch;
  std::string hostname;
  std::string homedir;
  std::string tmpdir;
};
void to_json(Json& out, const OsInfo& info);

OsInfo os_info();

// Whether a variable name suggests a credential: its full Unicode upper-case form holds one
// of the sensitive markers anywhere.
bool is_sensitive_env_name(std::string_view name);

// The process environment as name -> value, leaving out sensitive names and entries whose
// name or value is not UTF-8.
Json filtered_env_map();

void register_os_commands(CommandRegistry& registry);

}  // namespace orbin
