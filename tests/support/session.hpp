#pragma once
// Test support: the processes of a session, and waiting for one of them to end.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace orbin::testing {

// The processes in the session led by `leader`, the leader left out.
inline std::vector<pid_t> session_members(pid_t leader) {
  std::vector<pid_t> members;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = std::stoi(name);
    if (pid != leader && getsid(pid) == leader) members.push_back(pid);
  }
  return members;
}

// Whether the process behind `pidfd` ends within `timeout`.
inline bool ended_within(int pidfd, std::chrono::milliseconds timeout) {
  pollfd p{pidfd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(timeout.count())) == 1;
}

}  // namespace orbin::testing
