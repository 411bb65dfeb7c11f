// Output that the page has not taken holds its source back: each kind of streaming source (a
// streaming terminal, a task, a debug adapter) stops reading once its budget is on its way, its
// program blocks on its own writes, and nothing is lost once the page takes delivery.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "core/events.hpp"
#include "core/managed_state.hpp"
#include "core/task_pool.hpp"
#include "sessions/debug_adapters.hpp"
#include "sessions/tasks.hpp"
#include "support/events.hpp"
#include "support/temp_dir.hpp"
#include "terminal/streaming_store.hpp"

namespace orbin {
namespace {

using namespace std::chrono_literals;
using Events = std::vector<RecordingEventSink::Event>;

TEST(DeliveryBudget, APieceWaitsForRoomAndAnOversizedOneForAnEmptyBudget) {
  auto budget = std::make_shared<DeliveryBudget>(100);
  DeliveryCredit first = budget->take(60);
  auto second = std::async(std::launch::async, [&] { return budget->take(60); });
  EXPECT_EQ(second.wait_for(100ms), std::future_status::timeout);
  first.release();
  DeliveryCredit taken = second.get();
  EXPECT_EQ(budget->in_flight(), 60u);

  // Larger than the whole budget: waits until nothing is in flight, then passes alone.
  auto oversized = std::async(std::launch::async, [&] { return budget->take(500); });
  EXPECT_EQ(oversized.wait_for(100ms), std::future_status::timeout);
  DeliveryCredit moved = std::move(taken);
  moved = DeliveryCredit();  // a credit given back by being replaced
  DeliveryCredit alone = oversized.get();
  EXPECT_EQ(budget->in_flight(), 500u);
  alone.release();

  // While suspended nothing waits; what was taken still counts.
  DeliveryCredit full = budget->take(100);
  {
    auto suspended = budget->suspend();
    DeliveryCredit beyond = budget->take(50);
    EXPECT_EQ(budget->in_flight(), 150u);
  }
  auto after = std::async(std::launch::async, [&] { return budget->take(1); });
  EXPECT_EQ(after.wait_for(100ms), std::future_status::timeout);
  full.release();
  after.get();
  EXPECT_EQ(budget->in_flight(), 0u);
}

// One source under test: how to start a program on it, and the names of its events.
struct Source {
  const char* kind;
  const char* output_event;
  const char* exit_event;
  const char* id_key;
};
void PrintTo(const Source& source, std::ostream* out) { *out << source.kind; }

class OutputPacingTest : public ::testing::TestWithParam<Source> {
 protected:
  // Starts `script` (sh) on the source; its standard output is what the events carry.
  std::uint32_t start(const std::string& script) {
    std::string kind = GetParam().kind;
    Result<std::uint32_t> id = fail("unknown source");
    if (kind == "terminal") {
      terminal::TerminalSpawnOptions options;
      options.shell = "/bin/sh";
      options.args = std::vector<std::string>{"-c", "stty raw -echo; " + script};
      id = terminals->spawn(*sink, std::move(options));
    } else if (kind == "task") {
      id = tasks->spawn(*app, sessions::TaskSpawnRequest{script, std::nullopt, std::nullopt, std::nullopt, true});
    } else {
      id = adapters->spawn(*app, sessions::DebugAdapterRequest{"/bin/sh", std::vector<std::string>{"-c", script},
                                                               std::nullopt, std::nullopt});
    }
    EXPECT_TRUE(id) << (id ? "" : id.error());
    return id ? *id : 0;
  }
  Result<Unit> write_input(std::uint32_t id, const std::string& data) {
    if (std::string(GetParam().kind) == "terminal") return terminals->write(id, data);
    if (auto sent = adapters->send(id, data); !sent) return fail(sent.error());
    return Unit{};
  }
  void stop(std::uint32_t id) {
    std::string kind = GetParam().kind;
    if (kind == "terminal") (void)terminals->kill(id);
    if (kind == "debug") (void)adapters->kill(id);
  }

  std::size_t output_bytes(const Events& events, std::uint32_t id) const {
    std::size_t bytes = 0;
    for (const auto& e : events)
      if (e.name == GetParam().output_event && e.payload[GetParam().id_key] == id)
        bytes += e.payload["data"].get_ref<const std::string&>().size();
    return bytes;
  }
  std::string output(std::uint32_t id) const {
    std::string out;
    for (const auto& e : sink->events())
      if (e.name == GetParam().output_event && e.payload[GetParam().id_key] == id)
        out += e.payload["data"].get<std::string>();
    return out;
  }
  bool ended(std::uint32_t id) const {
    for (const auto& e : sink->events())
      if (e.name == GetParam().exit_event && e.payload[GetParam().id_key] == id) return true;
    return false;
  }
  std::size_t bytes_once(std::size_t at_least, std::uint32_t id, std::chrono::milliseconds limit = 20s) {
    auto events = testing::wait_for_events(
        *sink, [&](const Events& e) { return output_bytes(e, id) >= at_least; }, limit);
    return output_bytes(events, id);
  }

  // Never freed: reader threads may still hold them when a test ends.
  testing::HoldingEventSink* sink = new testing::HoldingEventSink;
  ManagedState* state = new ManagedState;
  TaskPool* pool = new TaskPool(1);
  AppHandle* app = new AppHandle(*sink, *state, *pool);
  std::shared_ptr<terminal::StreamingTerminalStore> terminals = std::make_shared<terminal::StreamingTerminalStore>();
  std::shared_ptr<sessions::TaskProcessStore> tasks = std::make_shared<sessions::TaskProcessStore>();
  std::shared_ptr<sessions::DebugAdapterStore> adapters = std::make_shared<sessions::DebugAdapterStore>();
  testing::TempDir dir;
};

TEST_P(OutputPacingTest, OutputNotYetTakenHoldsTheProgramBackAndNothingIsLost) {
  constexpr std::size_t kTotal = 20'000'000;
  std::string done = (dir.path() / "done").string();
  sink->hold();
  std::uint32_t id = start("head -c " + std::to_string(kTotal) + " /dev/zero | tr '\\0' x; touch '" + done + "'");

  // It stops at its budget: no more arrives, and the program has not finished writing.
  std::size_t first = bytes_once(SourceEvents::kBudgetBytes / 2, id);
  std::this_thread::sleep_for(300ms);
  std::size_t held = output_bytes(sink->events(), id);
  std::this_thread::sleep_for(500ms);
  EXPECT_GE(held, first);
  EXPECT_EQ(output_bytes(sink->events(), id), held);
  EXPECT_LE(held, SourceEvents::kBudgetBytes);
  EXPECT_FALSE(std::filesystem::exists(done));

  // Taken: the rest follows, in order, and the end after it.
  sink->let_go();
  testing::wait_for_events(
      *sink, [&](const Events&) { return ended(id); }, 60s);
  std::string out = output(id);
  EXPECT_EQ(out.size(), kTotal);
  EXPECT_EQ(out.find_first_not_of('x'), std::string::npos);
  EXPECT_TRUE(ended(id));
  stop(id);
}

// A program that reads its input only as its output goes (cat) must not leave a large write
// waiting on a page that waits on the writer: while the input is written its output is not held.
// (Tasks read the null device.)
using InputPacingTest = OutputPacingTest;

TEST_P(InputPacingTest, InputWrittenWhileTheOutputIsHeldStillGoesIn) {
  sink->hold();
  std::uint32_t id = start("echo ready; exec cat");
  ASSERT_GT(bytes_once(6, id), 0u);
  // More than the budget and every buffer on the way.
  const std::string input(4 * SourceEvents::kBudgetBytes, 'y');
  auto writing = std::async(std::launch::async, [&] { return write_input(id, input); });
  bool finished = writing.wait_for(60s) == std::future_status::ready;
  sink->let_go();  // unblocks a write that hung, so that the test can end
  ASSERT_TRUE(finished) << "the write waited on held output";
  auto written = writing.get();
  EXPECT_TRUE(written) << (written ? "" : written.error());
  EXPECT_GE(bytes_once(6 + input.size(), id, 30s), 6 + input.size());
  stop(id);
  testing::wait_for_events(
      *sink, [&](const Events&) { return ended(id); }, 20s);
}

const Source kTerminal{"terminal", "terminal-data", "terminal-exit", "terminal_id"};
const Source kTask{"task", "task-output", "task-exit", "task_id"};
const Source kDebugAdapter{"debug", "debug-output", "debug-exit", "adapter_id"};
std::string source_name(const ::testing::TestParamInfo<Source>& info) { return info.param.kind; }

INSTANTIATE_TEST_SUITE_P(Sources, OutputPacingTest, ::testing::Values(kTerminal, kTask, kDebugAdapter), source_name);
INSTANTIATE_TEST_SUITE_P(Sources, InputPacingTest, ::testing::Values(kTerminal, kDebugAdapter), source_name);

}  // namespace
}  // namespace orbin
