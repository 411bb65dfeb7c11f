/*
 * Keeps string keys and values in one SQLite table, with a mutex around each read and write
 * because the connection is opened without SQLite's own locking. Opening creates the table if
 * needed, so later calls can rely on it. Each call then prepares its own statement, binds the key
 * and any value, steps it once and finalizes it on return. SQLite failures come back as error
 * results carrying the connection's message.
 */
#include "storage/storage_db.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

namespace orbin::storage {

namespace {

constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
constexpr int kBusyTimeoutMs = 5000;

constexpr std::string_view kCreateTableSql =
    "CREATE TABLE IF NOT EXISTS kv_store (\n"
    "                key   TEXT PRIMARY KEY,\n"
    "                value TEXT NOT NULL\n"
    "            );";
constexpr std::string_view kSelectSql = "SELECT value FROM kv_store WHERE key = ?1";
constexpr std::string_view kUpsertSql = "INSERT OR REPLACE INTO kv_store (key, value) VALUES (?1, ?2)";
constexpr std::string_view kDeleteSql = "DELETE FROM kv_store WHERE key = ?1";

struct StatementDeleter {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

std::string error_text(sqlite3* db) { return sqlite3_errmsg(db); }

Result<Statement> prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK) {
    sqlite3_finalize(raw);
    return fail(error_text(db));
  }
  return Statement(raw);
}

// Explicit byte lengths: keys and values may hold U+0000, which a NUL-terminated bind would cut.
bool bind_text(sqlite3_stmt* stmt, int index, std::string_view text) {
  // SQLITE_STATIC makes SQLite keep the pointer without copying, so the caller's bytes must stay
  // valid until the statement is finished with.
  return sqlite3_bind_text64(stmt, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8) == SQLITE_OK;
}

// Prepares, binds and runs a statement that returns no rows.
Result<void> run_write(sqlite3* db, std::string_view sql, std::string_view first,
                       std::optional<std::string_view> second) {
  auto stmt = prepare(db, sql);
  if (!stmt) return fail(stmt.error());
  if (!bind_text(stmt->get(), 1, first) || (second && !bind_text(stmt->get(), 2, *second))) return fail(error_text(db));
  // Deleting an absent key also ends in SQLITE_DONE, so removing it twice succeeds both times.
  if (sqlite3_step(stmt->get()) != SQLITE_DONE) return fail(error_text(db));
  return {};
}

}  // namespace

Result<void> check_value_length(std::string_view value) {
  // The limit is inclusive and counts bytes, not characters: "é" in UTF-8 uses two.
  if (value.size() > kMaxValueBytes)
    return fail(fmt::format("value length exceeds maximum of {} bytes (got {} bytes)", kMaxValueBytes, value.size()));
  return {};
}

Result<std::shared_ptr<StorageDb>> StorageDb::open(const std::filesystem::path& file) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, kOpenFlags, nullptr) != SQLITE_OK) {
    // A failed open still hands back a handle (unless memory ran out) that holds the reason.
    std::string cause = db ? error_text(db) : sqlite3_errstr(SQLITE_NOMEM);
    sqlite3_close(db);
    return fail(fmt::format("Failed to open database: {}", cause));
  }
  sqlite3_extended_result_codes(db, 1);
  // Set before the table is created, so that step too waits up to five seconds for another
  // connection's lock. Later calls wait while holding the mutex, which holds up other threads
  // using this store.
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  // From here the store owns the handle: if creating the table fails, its destructor closes the
  // connection, after the message has been read.
  std::shared_ptr<StorageDb> store(new StorageDb(db));
  if (sqlite3_exec(db, std::string(kCreateTableSql).c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
    return fail(fmt::format("Failed to create table: {}", error_text(db)));
  return store;
}

// A plain close refuses while statements are open; here each one is finalized before its call
// returns.
StorageDb::~StorageDb() { sqlite3_close(db_); }

Result<std::optional<std::string>> StorageDb::get(std::string_view key) {
  std::lock_guard lock(mutex_);
  auto stmt = prepare(db_, kSelectSql);
  if (!stmt) return fail(fmt::format("Failed to prepare query: {}", stmt.error()));
  const int step = bind_text(stmt->get(), 1, key) ? sqlite3_step(stmt->get()) : SQLITE_ERROR;
  switch (step) {
    case SQLITE_ROW: {
      auto text = reinterpret_cast<const char*>(sqlite3_column_text(stmt->get(), 0));
      // Asked for after the text, since fetching the text may convert the value and change its
      // length. The bytes are copied out before the statement, which owns them, is finalized.
      auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt->get(), 0));
      return std::optional<std::string>(text ? std::string(text, size) : std::string());
    }
    case SQLITE_DONE:
      return std::optional<std::string>();
    default:
      // A failed bind, or a locked or unreadable database, is an error, not a missing key.
      return fail(fmt::format("Failed to get key '{}': {}", key, error_text(db_)));
  }
}

Result<void> StorageDb::put(std::string_view key, std::string_view value) {
  std::lock_guard lock(mutex_);
  return run_write(db_, kUpsertSql, key, value);
}

Result<void> StorageDb::remove(std::string_view key) {
  std::lock_guard lock(mutex_);
  return run_write(db_, kDeleteSql, key, std::nullopt);
}

}  // namespace orbin::storage
