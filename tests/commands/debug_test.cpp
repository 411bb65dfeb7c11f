/*
 * Runs real child processes as debug adapters and checks the commands that start, feed, list and
 * kill them. Commands answer at once, while output, error text and exit arrive later as events
 * carrying the adapter id. Tests therefore send first, then wait on the collected events and
 * compare the joined data. They also cover which ids are given out and when an adapter leaves the
 * list.
 */
#include "commands/debug.hpp"

#include <gtest/gtest.h>

#include "sessions/debug_adapters.hpp"
#include "support/harness.hpp"

namespace orbin {
namespace {

using namespace std::chrono_literals;
using testing::CommandHarness;
using Events = CommandHarness::Events;

class DebugTest : public ::testing::Test {
 protected:
  // The fixture is built anew for each test with its own store, which is why every test can expect
  // its first adapter to have id 1.
  DebugTest() { harness.manage(std::make_shared<sessions::DebugAdapterStore>()); }

  std::uint32_t spawn(Json args) {
    auto answer = harness.call("debug_spawn_adapter", std::move(args));
    EXPECT_TRUE(answer.ok) << answer.text;
    // 0 stands for a failed start, after the failure is recorded; the first real id is 1.
    return answer.ok ? Json::parse(answer.text).get<std::uint32_t>() : 0;
  }
  static std::string joined(const Events& events, const std::string& name, std::uint32_t id) {
    std::string out;
    // Output may be split over several events at arbitrary points, so only the joined text of one
    // adapter can be compared.
    for (const auto& e : events)
      if (e.name == name && e.payload["adapter_id"] == id) out += e.payload["data"].get<std::string>();
    return out;
  }
  Events wait_output(std::uint32_t id, const std::string& expected) {
    // Waits for the length, not the content, so wrong bytes show up as a difference in the later
    // comparison.
    return harness.wait_for([&](const Events& e) { return joined(e, "debug-output", id).size() >= expected.size(); });
  }

  CommandHarness harness;
};

TEST_F(DebugTest, FramedMessagesComeBackByteForByte) {
  auto id = spawn({{"executable", "cat"}});
  EXPECT_EQ(id, 1u);
  // Content-Length counts bytes, so multi-byte text must come back whole however it is read.
  std::string body = R"({"text":"€ 😀 é"})";
  std::string message = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  std::string all;
  // Each message is 44 bytes, a 22-byte header and a 22-byte body, so 300 of them make 13200
  // bytes: more than one event may carry, given the 8192 limit checked below.
  for (int i = 0; i < 300; ++i) {
    ASSERT_EQ(harness.call("debug_send", {{"adapterId", id}, {"data", message}}).text, "null");
    all += message;
  }
  EXPECT_EQ(harness.call("debug_send", {{"adapterId", id}, {"data", ""}}).text, "null");
  auto events = wait_output(id, all);
  EXPECT_EQ(joined(events, "debug-output", id), all);
  for (const auto& e : events) EXPECT_LE(e.payload["data"].get<std::string>().size(), 8192u);

  EXPECT_EQ(harness.call("debug_list_adapters", Json::object()).text, "[1]");
  EXPECT_EQ(harness.call("debug_kill", {{"adapterId", id}}).text, "null");
  // The entry is looked up again only after the exit event, when a second kill and a send must
  // both find nothing.
  events = harness.wait_for_event("debug-exit", "adapter_id", id);
  auto again = harness.call("debug_kill", {{"adapterId", id}});
  EXPECT_EQ(again.text, "Debug adapter 1 not found");
  EXPECT_EQ(harness.call("debug_send", {{"adapterId", id}, {"data", "x"}}).text, "Debug adapter 1 not found");
  EXPECT_EQ(harness.call("debug_list_adapters", Json::object()).text, "[]");
}

TEST_F(DebugTest, ErrorStreamAndAnExitReportedWithoutWaiting) {
  // The shell writes to stderr, closes its own stdout and lives on for a second; the end of stdout
  // alone brings the exit event.
  auto id = spawn({{"executable", "sh"}, {"args", {"-c", "echo e >&2; exec 1>&-; sleep 1"}}});
  auto events = harness.wait_for_event("debug-exit", "adapter_id", id);
  // The output ended while the adapter still ran: no code, and it stays listed.
  for (const auto& e : events) {
    if (e.name == "debug-exit") {
      EXPECT_EQ(e.payload, Json({{"adapter_id", id}, {"exit_code", nullptr}}));
    }
  }
  // The error stream is waited for separately, as its data may arrive after the exit event.
  events = harness.wait_for([&](const Events& e) { return joined(e, "debug-error", id) == "e\n"; });
  EXPECT_EQ(joined(events, "debug-error", id), "e\n");
  EXPECT_EQ(harness.call("debug_list_adapters", Json::object()).text, "[1]");
}

TEST_F(DebugTest, WritingToAnAdapterThatClosedItsInputFails) {
  // The adapter says when its input is closed, so a busy machine cannot make the write early.
  auto id = spawn({{"executable", "sh"}, {"args", {"-c", "exec 0<&-; echo closed; sleep 10"}}});
  wait_output(id, "closed\n");
  auto sent = harness.call("debug_send", {{"adapterId", id}, {"data", "hello"}});
  EXPECT_FALSE(sent.ok);
  EXPECT_EQ(sent.text, "Failed to write to debug adapter 1: Broken pipe (os error 32)");
  // A failed write does not remove the adapter, so it can still be killed.
  EXPECT_EQ(harness.call("debug_kill", {{"adapterId", id}}).text, "null");
}

TEST_F(DebugTest, StartFailuresTakeNoId) {
  auto missing = harness.call("debug_spawn_adapter", {{"executable", "orbin-no-such-adapter"}});
  EXPECT_EQ(missing.text, "Failed to spawn debug adapter 'orbin-no-such-adapter': program not found");
  // A folder that does not exist is no start failure here: the adapter gets an id and its end is
  // reported by event. That id is 1, so the failed start before it used none.
  auto id = spawn({{"executable", "true"}, {"cwd", "/no/such/folder"}});
  EXPECT_EQ(id, 1u);
  harness.wait_for_event("debug-exit", "adapter_id", id);
}

}  // namespace
}  // namespace orbin
