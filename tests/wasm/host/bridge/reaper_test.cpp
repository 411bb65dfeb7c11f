// orbin-server-reaper, over a shell standing in for a server that leaves a process behind in a
// session of its own: that process goes when the editor's end of the lifeline closes (as it
// does when the editor dies), when the server ends by itself, and when a process watching the
// server is killed, by the server or from outside; with a cgroup of its own, also when both are.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <thread>

#include "platform/process.hpp"
#include "platform/process_cgroup.hpp"
#include "support/bridge_fixture.hpp"
#include "wasm/host/bridge/server_child.hpp"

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

// The first line of `path` once it has one, within 10 s.
std::string first_line_of(const std::string& path) {
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(10ms)) {
    auto lines = read_lines(path);
    if (!lines.empty()) return lines[0];
  }
  return {};
}

// Gone, or a zombie left to a parent that is not ours: it runs no more.
bool ended(pid_t pid) {
  if (reaped(pid)) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  auto close_paren = text.rfind(')');
  return close_paren != std::string::npos && text.compare(close_paren, 3, ") Z") == 0;
}

bool ends_within(pid_t pid, std::chrono::milliseconds limit) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(10ms))
    if (ended(pid)) return true;
  return ended(pid);
}

// The server writes the pid of what it leaves, of its reaper (its parent) and of the reaper's
// guard, then waits; the lifeline stays open throughout.
TEST(ServerReaper, WhatTheServerLeftGoesWhenEitherWatcherIsKilled) {
  auto reaper = platform::resolve_program("orbin-server-reaper", std::nullopt, platform::Environment::startup());
  ASSERT_TRUE(reaper) << reaper.error();
  enum class Killed { ReaperByTheServer, ReaperFromOutside, GuardFromOutside };
  struct Case {
    const char* name;
    Killed killed;
  };
  const Case cases[] = {
      {"the server kills its reaper", Killed::ReaperByTheServer},
      {"the reaper is killed from outside", Killed::ReaperFromOutside},
      {"the guard is killed from outside", Killed::GuardFromOutside},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    std::string pids = tmp.at("pids");
    std::string script = "setsid sleep 1000 & echo $! $PPID $(cut -d' ' -f4 /proc/$PPID/stat) > " + pids + "; ";
    script += c.killed == Killed::ReaperByTheServer ? "kill -9 $PPID; exec sleep 1000" : "exec sleep 1000";
    platform::SpawnSpec spec;
    spec.program = *reaper;
    spec.args = {"/bin/sh", "-c", script};
    spec.stdin_mode = platform::Stdio::Pipe;
    spec.stdout_mode = platform::Stdio::Null;
    spec.stderr_mode = platform::Stdio::Pipe;
    auto spawned = platform::spawn(spec);
    ASSERT_TRUE(spawned) << spawned.error();
    std::istringstream line(first_line_of(pids));
    pid_t left = 0, reaper_pid = 0, guard = 0;
    ASSERT_TRUE(line >> left >> reaper_pid >> guard);
    EXPECT_EQ(guard, spawned->child->pid());
    if (c.killed == Killed::ReaperFromOutside) ::kill(reaper_pid, SIGKILL);
    if (c.killed == Killed::GuardFromOutside) ::kill(guard, SIGKILL);

    EXPECT_TRUE(ends_within(left, 10s)) << "with its lifeline still open";
    EXPECT_TRUE(ends_within(reaper_pid, 10s));
    auto status = spawned->child->wait_for(10s);
    ASSERT_TRUE(status && *status);
    EXPECT_EQ((*status)->code, 128 + SIGKILL);
  }
}

// Through the bridge's server child: a server that kills its reaper leaves nothing, with the
// child still held; one that kills both its watchers (its descendants then go to init) is
// ended as a whole with its cgroup when the child is ended.
TEST(ServerReaper, AServerThatKillsItsWatchersLeavesNothingBehind) {
  // Where one can be made, the servers' cgroups are made beside this one.
  std::string cgroup_folder;
  if (auto probe = platform::ProcessCgroup::create("orbin-test"))
    cgroup_folder = std::filesystem::path(probe->path()).parent_path().string();
  bool cgroups = !cgroup_folder.empty();
  // Servers of earlier tests whose application is never freed keep theirs.
  const std::string ours = "orbin-server-" + std::to_string(::getpid()) + "-";
  auto server_cgroups = [&] {
    std::set<std::string> found;
    if (cgroups)
      for (const auto& entry : std::filesystem::directory_iterator(cgroup_folder))
        if (entry.path().filename().string().starts_with(ours)) found.insert(entry.path().string());
    return found;
  };
  const std::set<std::string> before = server_cgroups();
  struct Case {
    const char* name;
    const char* kills;
    bool needs_cgroup;
  };
  const Case cases[] = {
      {"its reaper", "kill -9 $PPID", false},
      {"its reaper and the guard", "g=$(cut -d' ' -f4 /proc/$PPID/stat); kill -9 $PPID $g", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_cgroup && !cgroups) {
      std::cout << "skipped (no cgroup can be made here): " << c.name << "\n";
      continue;
    }
    TempDir tmp;
    std::string pids = tmp.at("pids");
    auto child = wasm::bridge::ServerChild::start(
        "/bin/sh", {"-c", "setsid sleep 1000 & echo $! > " + pids + "; " + c.kills + "; exec sleep 1000"},
        platform::Environment::startup());
    ASSERT_TRUE(child) << child.error();
    std::string first = first_line_of(pids);
    ASSERT_FALSE(first.empty());
    pid_t left = std::stoi(first);
    if (!c.needs_cgroup) {
      EXPECT_TRUE(ends_within(left, 10s)) << "while the server's child is still held";
    }
    child->reset();
    EXPECT_TRUE(ends_within(left, 5s));
  }
  // Each cgroup went with its server.
  for (const auto& path : server_cgroups()) EXPECT_TRUE(before.contains(path)) << path;
}

}  // namespace
}  // namespace orbin::testing
