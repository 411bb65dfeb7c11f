// The product page in the real shell across restarts and mishaps: the recent folders kept over
// starts, an edit kept over a crashed web process and a restart, a folder renamed under an
// edited file, a silent page kept on a navigation, and the normal size of a window restarted
// maximized.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commands/window_shell_support.hpp"
#include "core/json.hpp"
#include "shell/window_manager.hpp"
#include "storage/storage_db.hpp"
#include "support/build_paths.hpp"

namespace orbin {
namespace {

namespace fs = std::filesystem;
using testing::PrivateDisplay;
using testing::ShellRun;

constexpr auto kReportWait = std::chrono::seconds(120);

fs::path store_file(const testing::TempDir& data) { return data.path() / "com.tarvo.orbin" / "orbin_storage.db"; }

std::optional<std::string> stored(const testing::TempDir& data, std::string_view key) {
  auto store = storage::StorageDb::open(store_file(data));
  if (!store) return std::nullopt;
  auto value = (*store)->get(key);
  return value ? *value : std::nullopt;
}

void store(const testing::TempDir& data, std::string_view key, std::string_view value) {
  fs::create_directories(store_file(data).parent_path());
  auto db = storage::StorageDb::open(store_file(data));
  ASSERT_TRUE(db) << db.error();
  ASSERT_TRUE((*db)->put(key, value));
}

// Every start reopens the newest folder and remembers it again; the others stay listed. An
// answer to the page that reopens it used to reach the folder's page under the id of its read of
// the list, which then failed and wrote the one folder alone.
TEST(PageRecovery, TheRecentFoldersOutliveRestarts) {
  PrivateDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  testing::TempDir data;
  const Json folders = {data.at("one"), data.at("two"), data.at("three")};
  for (const auto& f : folders) fs::create_directories(f.get<std::string>());
  store(data, "orbin.recentFolders", folders.dump());
  for (int start = 1; start <= 5; ++start) {
    SCOPED_TRACE(fmt::format("start {}", start));
    ShellRun run(display, data, build_paths::fixture_shell, {"index.html"});
    ASSERT_FALSE(testing::window_named(display, "one — Orbin", std::chrono::seconds(60)).empty()) << run.log();
    // The folder's page has read and written the list by the time its tree shows; the fault
    // wrote it about a second after.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    auto listed = stored(data, "orbin.recentFolders");
    ASSERT_TRUE(listed) << run.log();
    EXPECT_EQ(Json::parse(*listed), folders) << run.log();
  }
}

}  // namespace
}  // namespace orbin
