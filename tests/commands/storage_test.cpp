/*
 * Runs the storage commands against real SQLite files in temporary folders and checks the exact
 * answers, error texts and stored data. The fixture opens a database, hands it to an app's state
 * and sends each call through a dispatcher bound to that app, so argument reading, limits and SQL
 * are exercised together. Lock tests add a second connection that holds the file exclusively while
 * a command waits. The last tests leave the fixture aside: one opens bad paths directly, and two
 * go through start-up using a data folder set by an environment variable.
 */
#include "commands/storage.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/app.hpp"
#include "core/dispatch.hpp"
#include "support/capture.hpp"
#include "support/invoke.hpp"
#include "support/temp_dir.hpp"

namespace orbin {
namespace {

namespace fs = std::filesystem;
using testing::AnswerBox;
using testing::make_call;
using testing::TempDir;
using testing::TestApp;

// The storage commands through the real dispatcher against a real database file.
class StorageTest : public ::testing::Test {
 protected:
  void SetUp() override { open(); }

  // Also serves as the reopen step inside a test, since it always uses the same file. The order
  // matters: the database is moved into the new app's state, and the dispatcher is then built from
  // that app's handle. A failed ASSERT here returns only from this method, not from a test that
  // calls it.
  void open() {
    auto db = storage::StorageDb::open(file());
    ASSERT_TRUE(db) << db.error();
    app = std::make_unique<TestApp>();
    app->state.manage(std::move(*db));
    dispatcher = std::make_unique<Dispatcher>(command_registry(), app->handle);
  }

  fs::path file() const { return dir.path() / "orbin_storage.db"; }

  // Turns the asynchronous dispatch into a blocking call: the answer lands in the box, and wait()
  // holds the test until it is there. A successful answer's text is JSON, so a missing key reads
  // as null and a stored string comes back quoted.
  testing::Answer call(const std::string& name, Json args) {
    auto box = std::make_shared<AnswerBox>();
    auto c = make_call(name, std::move(args), box);
    EXPECT_TRUE(dispatcher->dispatch(c)) << name;
    return box->wait();
  }
  testing::Answer set(const std::string& key, const std::string& value) {
    return call("storage_set", Json{{"key", key}, {"value", value}});
  }
  testing::Answer get(const std::string& key) { return call("storage_get", Json{{"key", key}}); }

  // Members are destroyed in reverse order, so the dispatcher goes before the app it was built on,
  // and the folder goes last, after the database in it is closed.
  TempDir dir;
  std::unique_ptr<TestApp> app;
  std::unique_ptr<Dispatcher> dispatcher;
};

std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  out.reserve(unit.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

TEST_F(StorageTest, WriteLimitsCountUtf8BytesAndCheckTheKeyFirst) {
  struct Case {
    std::string key;
    std::size_t value_bytes;
    const char* error;  // null: stored
  };
  // Both limits are inclusive: 256 and 1048576 bytes are stored, one more is refused. The 300-byte
  // key with a 2 MiB value breaks both limits and must report the key. With the three-byte euro
  // sign, 85 repeats make 255 bytes and fit. An empty key with an empty value is valid too.
  const Case cases[] = {
      {std::string(256, 'k'), 10, nullptr},
      {std::string(257, 'k'), 10, "key length exceeds maximum of 256 bytes (got 257 bytes)"},
      {"big", 1048576, nullptr},
      {"bigger", 1048577, "value length exceeds maximum of 1048576 bytes (got 1048577 bytes)"},
      {std::string(300, 'k'), 2 * 1048576, "key length exceeds maximum of 256 bytes (got 300 bytes)"},
      // 100 three-byte characters are 300 bytes, not 100 characters.
      {repeat("€", 100), 1, "key length exceeds maximum of 256 bytes (got 300 bytes)"},
      {repeat("€", 85), 1, nullptr},
      {"", 0, nullptr},
  };
  for (const auto& c : cases) {
    std::string value(c.value_bytes, 'v');
    auto answer = set(c.key, value);
    if (c.error) {
      EXPECT_FALSE(answer.ok) << c.key.size();
      EXPECT_EQ(answer.text, c.error);
      // This works even for keys over the limit, because reading does not apply it.
      EXPECT_EQ(get(c.key).text, "null") << "a refused write stores nothing";
    } else {
      ASSERT_TRUE(answer.ok) << answer.text;
      EXPECT_EQ(answer.text, "null");
      EXPECT_EQ(get(c.key).text, Json(value).dump()) << c.key.size();
    }
  }
}

TEST_F(StorageTest, EntriesAreReplacedDeletedAndSurviveAReopen) {
  EXPECT_EQ(get("never").text, "null");
  EXPECT_EQ(call("storage_delete", Json{{"key", "never"}}).text, "null");
  ASSERT_TRUE(set("k", "first").ok);
  ASSERT_TRUE(set("k", "second").ok);
  EXPECT_EQ(get("k").text, R"("second")");
  ASSERT_TRUE(set("gone", "x").ok);
  ASSERT_TRUE(call("storage_delete", Json{{"key", "gone"}}).ok);
  EXPECT_EQ(get("gone").text, "null");
  ASSERT_TRUE(set("text", "ünïcødé ✓ \"quoted\"\n").ok);

  // The app's state owns the store, so the values read after open() can only come from the file.
  app.reset();  // closes the connection
  open();
  EXPECT_EQ(get("k").text, R"("second")");
  EXPECT_EQ(get("gone").text, "null");
  EXPECT_EQ(get("text").text, Json("ünïcødé ✓ \"quoted\"\n").dump());
}

TEST_F(StorageTest, KeysAndValuesKeepEmbeddedNulCharacters) {
  // The explicit length of 3 is needed, as a string built from the literal alone would end at the
  // NUL. Both keys begin with "a", so if keys were cut there, the second write would replace the
  // first.
  std::string a("a\0b", 3), b("a\0c", 3), value("x\0y", 3);
  ASSERT_TRUE(set(a, value).ok);
  ASSERT_TRUE(set(b, "other").ok);
  EXPECT_EQ(get(a).text, R"("x\u0000y")");
  EXPECT_EQ(get(b).text, R"("other")");
  EXPECT_EQ(get("a").text, "null") << "the key is not cut at the NUL";
}

TEST_F(StorageTest, ReadAndDeleteApplyNoKeyLimit) {
  // Well over the 256 bytes a write accepts, so such a key cannot exist; the answer is still a
  // plain null rather than a length error.
  std::string long_key(1000, 'k');
  EXPECT_EQ(get(long_key).text, "null");
  EXPECT_EQ(call("storage_delete", Json{{"key", long_key}}).text, "null");
}

TEST_F(StorageTest, ArgumentsAreReadBeforeTheStore) {
  auto answer = call("storage_set", Json{{"key", "k"}});
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.text,
            "invalid args `value` for command `storage_set`: command storage_set missing required key value");
  answer = call("storage_get", Json{{"key", 5}});
  EXPECT_EQ(answer.text, "invalid args `key` for command `storage_get`: invalid type: integer `5`, expected a string");
}

TEST_F(StorageTest, TableIsCreatedWithItsExactStatement) {
  sqlite3* raw = nullptr;
  // SetUp has already created the table; this separate read-only connection just inspects the
  // schema.
  ASSERT_EQ(sqlite3_open_v2(file().c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(raw, "SELECT sql FROM sqlite_master WHERE name = 'kv_store'", -1, &stmt, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  // SQLite keeps the statement from the table name on, without "IF NOT EXISTS".
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))),
            "CREATE TABLE kv_store (\n"
            "                key   TEXT PRIMARY KEY,\n"
            "                value TEXT NOT NULL\n"
            "            )");
  // The column text belongs to the statement, so it is copied into a string before this. The
  // statement must be finalized first, since sqlite3_close refuses to close a connection that
  // still has one.
  sqlite3_finalize(stmt);
  sqlite3_close(raw);
}

// Holds an exclusive lock on the database from a second connection.
class ExclusiveLock {
 public:
  explicit ExclusiveLock(const fs::path& file) {
    sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr);
    // A plain BEGIN would take no lock until its first statement; EXCLUSIVE takes it at once. The
    // outcome is kept for ok(), which tests assert before relying on the lock.
    ok_ = sqlite3_exec(db_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  ~ExclusiveLock() {
    // After release() no transaction is open, so this second ROLLBACK merely returns an error that
    // is ignored.
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
  }
  bool ok() const { return ok_; }
  void release() { sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr); }

 private:
  sqlite3* db_ = nullptr;
  bool ok_ = false;
};

TEST_F(StorageTest, LockedDatabaseFailsAfterTheBusyTimeout) {
  ASSERT_TRUE(set("k", "before").ok);
  // A second store on the same file lets the read wait at the same time as the write.
  auto reader_db = storage::StorageDb::open(file());
  ASSERT_TRUE(reader_db) << reader_db.error();
  ExclusiveLock lock(file());
  ASSERT_TRUE(lock.ok());
  // Starts as a success holding no value, so the later check for an error passes only if the
  // reader thread stored one.
  Result<std::optional<std::string>> read = std::optional<std::string>();
  auto started = std::chrono::steady_clock::now();
  std::thread reader([&] { read = (*reader_db)->get("k"); });
  auto answer = set("k", "after");
  // Joining comes before both the clock reading and the use of the result, so the time covers the
  // longer of the two waits and the result is no longer being written.
  reader.join();
  auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.text, "Failed to set key 'k': database is locked");
  ASSERT_FALSE(read) << "a locked read is an error, not a missing key";
  EXPECT_EQ(read.error(), "Failed to get key 'k': database is locked");
  EXPECT_GE(waited, std::chrono::milliseconds(4500));

  // Without this the read below would wait for the lock and fail as well.
  lock.release();
  EXPECT_EQ(get("k").text, R"("before")") << "the failed write changed nothing";
}

TEST_F(StorageTest, LockReleasedWithinTheTimeoutIsWaitedFor) {
  ExclusiveLock lock(file());
  ASSERT_TRUE(lock.ok());
  // The lock goes after 300 ms, far below the 4500 ms that the test above requires of a wait that
  // fails, so the write should succeed on a retry.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    lock.release();
  });
  auto answer = set("k", "v");
  releaser.join();
  EXPECT_TRUE(answer.ok) << answer.text;
  EXPECT_EQ(get("k").text, R"("v")");
}

TEST(StorageOpen, FailuresNameTheStepAndSqliteText) {
  TempDir dir;
  auto missing_folder = storage::StorageDb::open(dir.path() / "no" / "such" / "orbin_storage.db");
  ASSERT_FALSE(missing_folder);
  EXPECT_EQ(missing_folder.error(), "Failed to open database: unable to open database file");

  fs::path junk = dir.path() / "junk.db";
  // The temporary stream is closed at the end of this statement, so the bytes are on file before
  // the open. SQLite reads the header only when a statement first needs it, which is why junk
  // passes the open step and fails at creating the table.
  std::ofstream(junk) << std::string(4096, 'x');
  auto not_a_db = storage::StorageDb::open(junk);
  ASSERT_FALSE(not_a_db);
  EXPECT_EQ(not_a_db.error(), "Failed to create table: file is not a database");
}

// Start-up through the real tool: the data folder is $XDG_DATA_HOME/com.tarvo.orbin.
TEST(StorageStartup, FirstStartCreatesTheFolderAndEntriesPersistAcrossRuns) {
  TempDir dir;
  // The folder does not exist yet, and both runs get the same setting, so the second finds what
  // the first stored.
  std::vector<std::string> env{"XDG_DATA_HOME=" + (dir.path() / "data").string()};
  auto stored = testing::run_invoke({"storage_set", R"({"key":"k","value":"v"})"}, {}, env);
  ASSERT_EQ(stored.status, 0) << stored.err;
  EXPECT_EQ(stored.out, "{\"ok\":null}\n");
  EXPECT_TRUE(fs::is_regular_file(dir.path() / "data" / "com.tarvo.orbin" / "orbin_storage.db"));
  auto read = testing::run_invoke({"storage_get", R"({"key":"k"})"}, {}, env);
  EXPECT_EQ(read.out, "{\"ok\":\"v\"}\n");
}

TEST(StorageStartup, UnusableDataFolderEndsStartUp) {
  TempDir dir;
  struct Case {
    const char* name;
    // Receives the app's own data folder path, which does not exist yet, and puts the obstacle
    // there.
    std::function<void(const fs::path& data_dir)> prepare;
    const char* message;
  };
  const Case cases[] = {
      {"a file where the folder should be", [](const fs::path& d) { std::ofstream(d) << "x"; },
       "failed to initialize storage database: Failed to open database: unable to open database file\n"},
      {"a database file that is not a database",
       [](const fs::path& d) {
         fs::create_directories(d);
         std::ofstream(d / "orbin_storage.db") << std::string(4096, 'x');
       },
       "failed to initialize storage database: Failed to create table: file is not a database\n"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own numbered folder, so nothing is left over from the one before. It is
    // created here because the first case writes a file directly inside it, and a stream does not
    // create parent folders.
    fs::path xdg = dir.path() / std::to_string(n++);
    fs::create_directories(xdg);
    c.prepare(xdg / "com.tarvo.orbin");
    auto out = testing::run_invoke({"storage_get", R"({"key":"k"})"}, {}, {"XDG_DATA_HOME=" + xdg.string()});
    EXPECT_NE(out.status, 0) << c.name;
    EXPECT_EQ(out.err, c.message) << c.name;
    EXPECT_EQ(out.out, "") << c.name;
  }
}

}  // namespace
}  // namespace orbin
