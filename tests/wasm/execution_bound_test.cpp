// Extension code that never ends is stopped by the execution bound; the call fails like any trap.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/loaded_extension.hpp"
#include "wasm/recording_host_api.hpp"

namespace orbin::wasm {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Long enough that a late tick on a busy machine stays well inside the quarter the check allows.
constexpr milliseconds kBound{500};

TEST(ExecutionBound, ALoopingExportIsInterruptedAndEachCallGetsTheWholeBound) {
  auto runtime = WasmExtensionRuntime::create(kBound);
  ASSERT_TRUE(runtime) << runtime.error();
  RecordingHostApi host;
  auto spin = load_extension(**runtime, "spin", host);
  ASSERT_TRUE(spin) << spin.error();

  // Time between calls does not count: the bound starts again at each call.
  std::this_thread::sleep_for(kBound * 2);
  EXPECT_EQ(call_get_name(spin->bindings, spin->context()).value(), "null-extension");

  auto started = steady_clock::now();
  auto hover = call_provide_hover(spin->bindings, spin->context(), TextDocument{"file:///a", "toy", 1}, Position{});
  auto took = steady_clock::now() - started;
  ASSERT_FALSE(hover);
  EXPECT_EQ(hover.error().message, "error while executing: wasm trap: interrupt");
  EXPECT_GE(took, kBound * 3 / 4);
  EXPECT_LT(took, std::chrono::seconds(30)) << "stopped by the bound, not by chance";

  auto after = call_get_name(spin->bindings, spin->context());
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message, "wasm trap: cannot enter component instance");
}

TEST(ExecutionBound, StartCodeThatNeverEndsFailsTheInstantiation) {
  auto runtime = WasmExtensionRuntime::create(kBound);
  ASSERT_TRUE(runtime) << runtime.error();
  RecordingHostApi host;
  auto spin = load_extension(**runtime, "start-spin", host);
  ASSERT_FALSE(spin);
  EXPECT_EQ(spin.error(), "error while executing: wasm trap: interrupt");
}

}  // namespace
}  // namespace orbin::wasm
