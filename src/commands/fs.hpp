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
ORBIN_JSON_OBJECT(FileStat, size, is_dir, is_file, is_symlink, modified, created, readonly)

void register_fs_commands(CommandRegistry& registry);

}  // namespace orbin
