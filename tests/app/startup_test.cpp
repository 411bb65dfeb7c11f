/*
 * Runs the application's startup against a headless host and checks what exists by the time the
 * loop begins, what happens when a state object cannot be built, and where user data is kept. The
 * host's callback stands in for the event loop: it looks at the state from inside, and its return
 * value becomes the result of run(). The remaining tests cover the data folder, the built-in
 * configuration and the version parser.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "app/app.hpp"
#include "app/headless_app_host.hpp"
#include "commands/extension_platform.hpp"
#include "commands/index.hpp"
#include "extensions/diagnostics.hpp"
#include "platform/dirs.hpp"
#include "sessions/debug_adapters.hpp"
#include "sessions/loggers.hpp"
#include "sessions/tasks.hpp"
#include "sessions/watch.hpp"
#include "support/invoke.hpp"
#include "support/temp_dir.hpp"
#include "terminal/buffered_store.hpp"
#include "terminal/streaming_store.hpp"
#include "wasm/runtime.hpp"

namespace orbin {
namespace {

TEST(Startup, CreatesStateObjectsAndAddOnsInOrderBeforeTheLoop) {
  RecordingEventSink events;
  std::vector<std::type_index> seen_in_loop;
  bool had_context = false;
  // The order is copied while the loop runs, so it shows what was registered before the loop and
  // not what was left after run() returned. The 7 is an arbitrary status that must come back
  // unchanged.
  HeadlessAppHost host(events, [&](HeadlessAppHost& p) {
    seen_in_loop = p.app().state().order();
    had_context = p.context() != nullptr;
    return 7;
  });
  EXPECT_EQ(run(host), 7);
  EXPECT_EQ(host.addons(), (std::vector<Addon>{Addon::Dialogs, Addon::Opener, Addon::Updater}));
  const std::vector<std::type_index> expected{typeid(terminal::StreamingTerminalStore),
                                              typeid(terminal::BufferedTerminalStore),
                                              typeid(sessions::DebugAdapterStore),
                                              typeid(sessions::TaskProcessStore),
                                              typeid(sessions::WatchStore),
                                              typeid(IndexStore),
                                              typeid(sessions::LoggerStore),
                                              typeid(ExtensionPlatformSupervisor),
                                              typeid(extensions::ExtensionDiagnosticsStore),
                                              typeid(WasmExtensionRuntime)};
  // The three-iterator std::equal below reads as many elements as expected has, so a shorter list
  // has to stop the test here. State registered after these ten is allowed.
  ASSERT_GE(seen_in_loop.size(), expected.size());
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), seen_in_loop.begin()));
  EXPECT_TRUE(had_context);
  EXPECT_EQ(host.context()->configuration.identifier, "com.tarvo.orbin");
}

TEST(StartupDeathTest, AFailingRuntimeEndsTheProcessBeforeAnyWindow) {
  // This style starts the test binary afresh for the child, so the child does not inherit threads
  // or locks from a fork in mid-run.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        RecordingEventSink events;
        HeadlessAppHost host(events, [](HeadlessAppHost&) {
          // If the loop were reached, this text would come first on stderr and break the anchored
          // pattern below.
          std::fprintf(stderr, "loop started\n");
          return 0;
        });
        StartupSeams seams;
        seams.replace_state<WasmExtensionRuntime>(
            []() -> Result<std::shared_ptr<WasmExtensionRuntime>> { return fail("failed to create the engine"); });
        run(host, seams);
      },
      ::testing::ExitedWithCode(1), "^failed to initialize WASM runtime: failed to create the engine\n$");
}

TEST(DataDir, FollowsXdgDataHomeOnlyWhenAbsolute) {
  EXPECT_EQ(dirs::user_data_dir("/x/data", "/home/u"), std::filesystem::path("/x/data"));
  // A relative value is treated like an unset or empty one: the result falls back to .local/share
  // under the home folder.
  EXPECT_EQ(dirs::user_data_dir("relative/data", "/home/u"), std::filesystem::path("/home/u/.local/share"));
  EXPECT_EQ(dirs::user_data_dir("", "/home/u"), std::filesystem::path("/home/u/.local/share"));
  EXPECT_EQ(dirs::user_data_dir(nullptr, "/home/u"), std::filesystem::path("/home/u/.local/share"));
}

TEST(DataDir, TheSetupStepCreatesTheDataFolder) {
  testing::TempDir data;
  const std::filesystem::path tmp = data.path();
  // The command is unknown and ends with status 1, yet the folder must exist afterwards. "nested"
  // is not there beforehand, so the missing parent has to be created too.
  auto out = testing::run_invoke({"no_such_command"}, {}, {"XDG_DATA_HOME=" + (tmp / "nested").string()});
  EXPECT_EQ(out.status, 1);
  EXPECT_TRUE(std::filesystem::is_directory(tmp / "nested" / "com.tarvo.orbin"));
}

TEST(AppContext, VersionIsASemanticVersion) {
  auto ctx = config::build_app_context();
  EXPECT_EQ(ctx.package.version.major, 0u);
  EXPECT_EQ(ctx.package.version.minor, 1u);
  EXPECT_EQ(ctx.package.version.patch, 2u);
  EXPECT_EQ(ctx.configuration.plugins["updater"]["pubkey"].get<std::string>().size(), 152u);
  // In turn: no patch number, a leading zero, an empty pre-release, letters for numbers, and a
  // fourth number.
  for (const char* bad : {"1.2", "01.2.3", "1.2.3-", "a.b.c", "1.2.3.4"})
    EXPECT_FALSE(parse_semver(bad).has_value()) << bad;
  auto full = parse_semver("1.20.3-rc.1+build5");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->minor, 20u);
  EXPECT_EQ(full->pre, "rc.1");
  EXPECT_EQ(full->build, "build5");
}

}  // namespace
}  // namespace orbin
