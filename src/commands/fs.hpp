#pragma once
// The file system commands: read, write, list, stat, create, remove, rename and test paths.
#include <cstdint>
#include <string>

#include "core/json.hpp"
#include "core/registry.hpp"

namespace orbin {

// The metadata of one path, the final link not followed.
struct FileStat {
  std::uint64_t size = 0;
  bool is_dir = false;
  bool is_file = false;
  bool is_symlink = false;
  std::uint64_t modified = 0;
  std::uint64_t created = 0;
  bool readonly = false;
};
void to_json(Json& j, const FileStat& s);

void register_fs_commands(CommandRegistry& registry);

}  // namespace orbin
