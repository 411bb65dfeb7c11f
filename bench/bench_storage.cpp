// The key-value store through the dispatcher (argument text parsed, the state object looked
// up, the statement prepared, bound and run, the answer serialised) against the same
// statements made with raw sqlite3 calls in this process, on a real database file.
// Goal: storage_set and storage_get each reach at least 50% of the raw operations per second.
// The files lie in /dev/shm when there is one: on a shared disk the commit's sync dominates
// and varies by several times between runs, hiding the work that differs.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "app/app.hpp"
#include "commands/storage.hpp"
#include "core/dispatch.hpp"
#include "core/json_args.hpp"

namespace {

using namespace orbin;
namespace fs = std::filesystem;

class CountingRoute : public ReplyRoute {
 public:
  explicit CountingRoute(std::size_t& errors) : errors_(errors) {}
  void resolve(std::string text) override { benchmark::DoNotOptimize(text.data()); }
  void reject(std::string) override { ++errors_; }

 private:
  std::size_t& errors_;
};

constexpr int kKeys = 1000;
const std::string kValue(100, 'v');

std::string key(std::int64_t i) { return "bench.key." + std::to_string(i % kKeys); }

struct Folder {
  Folder() {
    fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string tmpl = (base / "orbin-bench-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~Folder() { fs::remove_all(path); }
  fs::path file() const { return path / "orbin_storage.db"; }
  fs::path path;
};

struct DispatchFixture {
  Folder folder;
  RecordingEventSink events;
  ManagedState state;
  TaskPool tasks{1};
  AppHandle app{events, state, tasks};
  Dispatcher dispatcher{command_registry(), app};
  std::size_t errors = 0;

  DispatchFixture() { state.manage(*storage::StorageDb::open(folder.file())); }
  void call(const char* name, const std::string& args_text) {
    CommandCall c{name, *parse_call_arguments(args_text), "main", Reply(std::make_unique<CountingRoute>(errors))};
    dispatcher.dispatch(c);
  }
};

struct RawFixture {
  Folder folder;
  sqlite3* db = nullptr;

  RawFixture() {
    sqlite3_open_v2(folder.file().c_str(), &db,
                    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
    sqlite3_exec(db, "CREATE TABLE IF NOT EXISTS kv_store (key TEXT PRIMARY KEY, value TEXT NOT NULL)", nullptr,
                 nullptr, nullptr);
  }
  ~RawFixture() { sqlite3_close(db); }
  // One statement prepared, bound, run and finished, as the store does it.
  bool run(const char* sql, const std::string& a, const std::string* b, std::string* out) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
    sqlite3_bind_text(stmt, 1, a.data(), static_cast<int>(a.size()), SQLITE_STATIC);
    if (b) sqlite3_bind_text(stmt, 2, b->data(), static_cast<int>(b->size()), SQLITE_STATIC);
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW && out)
      out->assign(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)),
                  static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0)));
    sqlite3_finalize(stmt);
    return rc == SQLITE_ROW || rc == SQLITE_DONE;
  }
};

std::string set_args(std::int64_t i) { return Json{{"key", key(i)}, {"value", kValue}}.dump(); }
std::string get_args(std::int64_t i) { return Json{{"key", key(i)}}.dump(); }

void BM_StorageSetDispatch(benchmark::State& s) {
  DispatchFixture f;
  std::int64_t i = 0;
  for (auto _ : s) f.call("storage_set", set_args(i++));
  if (f.errors) s.SkipWithError("a write failed");
  s.SetItemsProcessed(s.iterations());
}
BENCHMARK(BM_StorageSetDispatch)->UseRealTime();

void BM_StorageSetRaw(benchmark::State& s) {
  RawFixture f;
  std::int64_t i = 0;
  bool ok = true;
  for (auto _ : s) {
    // The argument text is built in both loops, so only the dispatcher's own work differs.
    std::string text = set_args(i);
    benchmark::DoNotOptimize(text.data());
    ok &= f.run("INSERT OR REPLACE INTO kv_store (key, value) VALUES (?1, ?2)", key(i), &kValue, nullptr);
    ++i;
  }
  if (!ok) s.SkipWithError("a write failed");
  s.SetItemsProcessed(s.iterations());
}
BENCHMARK(BM_StorageSetRaw)->UseRealTime();

void BM_StorageGetDispatch(benchmark::State& s) {
  DispatchFixture f;
  for (int i = 0; i < kKeys; ++i) f.call("storage_set", set_args(i));
  std::int64_t i = 0;
  for (auto _ : s) f.call("storage_get", get_args(i++));
  if (f.errors) s.SkipWithError("a read failed");
  s.SetItemsProcessed(s.iterations());
}
BENCHMARK(BM_StorageGetDispatch)->UseRealTime();

void BM_StorageGetRaw(benchmark::State& s) {
  RawFixture f;
  for (int i = 0; i < kKeys; ++i) f.run("INSERT INTO kv_store (key, value) VALUES (?1, ?2)", key(i), &kValue, nullptr);
  std::int64_t i = 0;
  std::string value;
  bool ok = true;
  for (auto _ : s) {
    std::string text = get_args(i);
    benchmark::DoNotOptimize(text.data());
    ok &= f.run("SELECT value FROM kv_store WHERE key = ?1", key(i), nullptr, &value);
    benchmark::DoNotOptimize(value.data());
    ++i;
  }
  if (!ok) s.SkipWithError("a read failed");
  s.SetItemsProcessed(s.iterations());
}
BENCHMARK(BM_StorageGetRaw)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
