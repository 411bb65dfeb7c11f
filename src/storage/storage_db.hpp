#pragma once
// The key-value store: one SQLite connection to orbin_storage.db behind one mutex, shared by
// the storage commands and the window-state save and restore. The setup step opens it.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

struct sqlite3;

namespace orbin::storage {

inline constexpr std::string_view kStorageFileName = "orbin_storage.db";
inline constexpr std::size_t kMaxKeyBytes = 256;
inline constexpr std::size_t kMaxValueBytes = 1048576;

// "value length exceeds maximum of 1048576 bytes (got N bytes)" for a value over the limit.
Result<void> check_value_length(std::string_view value);

class StorageDb {
 public:
  // Opens the file (created when missing) and creates the table when missing. Errors read
  // "Failed to open database: {}" or "Failed to create table: {}" with SQLite's text.
  static Result<std::shared_ptr<StorageDb>> open(const std::filesystem::path& file);

  ~StorageDb();
  StorageDb(const StorageDb&) = delete;
  StorageDb& operator=(const StorageDb&) = delete;

  // The stored value, or nothing when the key is absent. A failure reads "Failed to prepare
  // query: {}" or "Failed to get key '{}': {}".
  Result<std::optional<std::string>> get(std::string_view key);
  // Inserts or replaces one entry; a failure is SQLite's text alone.
  Result<void> put(std::string_view key, std::string_view value);
  // Removes the entry if there is one; a failure is SQLite's text alone.
  Result<void> remove(std::string_view key);

 private:
  explicit StorageDb(sqlite3* db) : db_(db) {}

  // Every statement runs whole under this lock: the connection is opened without SQLite's own.
  std::mutex mutex_;
  sqlite3* db_;
};

}  // namespace orbin::storage
