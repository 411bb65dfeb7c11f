// orbin-server-reaper on its own, over a shell standing in for a server that leaves a process
// behind in a session of its own: that process goes when the editor's end of the lifeline
// closes (as it does when the editor dies) and when the server ends by itself.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "bridge_fixture.hpp"
#include "platform/process.hpp"

namespace orbin::testing {
namespace {

using namespace std::chrono_literals;

TEST(ServerReaper, WhatTheServerLeftGoesWithTheLifelineAndWithTheServer) {
  auto reaper = platform::resolve_program("orbin-server-reaper", std::nullopt, platform::Environment::startup());
  ASSERT_TRUE(reaper) << reaper.error();
  struct Case {
    const char* name;
    const char* server_end;  // after starting the process it leaves
    bool cut_lifeline;
    int code;
  };
  const Case cases[] = {
      {"the lifeline closes", "exec sleep 1000", true, 128 + SIGKILL},
      {"the server exits", "exit 3", false, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    std::string pid_file = tmp.at("left.pid");
    platform::SpawnSpec spec;
    spec.program = *reaper;
    spec.args = {"/bin/sh", "-c", "setsid sleep 1000 & echo $! > " + pid_file + "; " + c.server_end};
    spec.stdin_mode = platform::Stdio::Pipe;
    spec.stdout_mode = platform::Stdio::Null;
    spec.stderr_mode = platform::Stdio::Pipe;
    auto spawned = platform::spawn(spec);
    ASSERT_TRUE(spawned) << spawned.error();
    std::vector<std::string> lines;
    for (auto until = std::chrono::steady_clock::now() + 10s; lines.empty() && std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(10ms))
      lines = read_lines(pid_file);
    ASSERT_EQ(lines.size(), 1u);
    pid_t left = std::stoi(lines[0]);
    if (c.cut_lifeline) {
      EXPECT_FALSE(reaped(left));
      spawned->stderr_pipe.reset();
    }
    auto status = spawned->child->wait_for(10s);
    ASSERT_TRUE(status && *status);
    EXPECT_EQ((*status)->code, c.code);
    EXPECT_TRUE(reaped(left));
  }
}

}  // namespace
}  // namespace orbin::testing
