/*
 * Binds get, set and delete to a shared StorageDb that is taken from the registry's state and not
 * created here. Writes are checked for size before they reach the store, and store errors are
 * wrapped with the key concerned.
 */
#include "commands/storage.hpp"

#include <fmt/format.h>

namespace orbin {

void register_storage_commands(CommandRegistry& registry) {
  registry.command("storage_get", &storage::StorageDb::get, state<storage::StorageDb>(), arg<std::string>("key"));
  registry.command(
      "storage_set",
      [](storage::StorageDb& db, const std::string& key, const std::string& value) -> Result<Unit> {
        // The limit counts bytes, not characters, and a key of exactly the maximum length is
        // accepted.
        if (key.size() > storage::kMaxKeyBytes)
          return fail(
              fmt::format("key length exceeds maximum of {} bytes (got {} bytes)", storage::kMaxKeyBytes, key.size()));
        // Runs before put, so an overlong value leaves the stored one untouched.
        if (auto checked = storage::check_value_length(value); !checked) return fail(checked.error());
        if (auto stored = db.put(key, value); !stored)
          return fail(fmt::format("Failed to set key '{}': {}", key, stored.error()));
        return Unit{};
      },
      state<storage::StorageDb>(), arg<std::string>("key"), arg<std::string>("value"));
  registry.command(
      "storage_delete",
      [](storage::StorageDb& db, const std::string& key) -> Result<Unit> {
        if (auto removed = db.remove(key); !removed)
          return fail(fmt::format("Failed to delete key '{}': {}", key, removed.error()));
        return Unit{};
      },
      state<storage::StorageDb>(), arg<std::string>("key"));
}

}  // namespace orbin
