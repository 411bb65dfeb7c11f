#pragma once
// Hashing, encoding, random values, gzip and ZIP archives.
#include <cstdint>
#include <string>

#include "core/json.hpp"

namespace orbin {

class CommandRegistry;

// The answer of `file_hashes`.
struct FileHashInfo {
  std::string path;
  std::string sha256;
  std::string md5;
  std::uint64_t size = 0;
};
ORBIN_JSON_OBJECT(FileHashInfo, path, sha256, md5, size)

// One element of the answer of `zip_list`.
struct ZipEntry {
  std::string name;
  std::uint64_t size = 0;
  bool is_dir = false;
};
void to_json(Json& j, const ZipEntry& entry);

void register_crypto_commands(CommandRegistry& registry);

}  // namespace orbin
