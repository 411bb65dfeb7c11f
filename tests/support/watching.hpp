#pragma once
// Test support for watching: trees for the real tools to unpack, the lines a tool prints, the
// size of the kernel's queue of changes, a hold on one thread of this process and a thread
// that file permissions hold back even when run as root.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.hpp"

namespace orbin::testing {

// The lines a shell command prints; fails the test when the command fails.
inline std::vector<std::string> shell_lines(const std::string& command) {
  std::vector<std::string> lines;
  FILE* out = ::popen(command.c_str(), "r");
  if (!out) {
    ADD_FAILURE() << "cannot run " << command;
    return lines;
  }
  std::string line;
  for (int c; (c = std::fgetc(out)) != EOF;) {
    if (c != '\n') {
      line.push_back(static_cast<char>(c));
      continue;
    }
    lines.push_back(std::exchange(line, {}));
  }
  EXPECT_EQ(::pclose(out), 0) << command;
  return lines;
}

// `folders` folders below `rel`, each with a folder of its own among a few shared names, and
// `files` files in each of those: many folders made one after the other, as an unpacking does.
inline void make_tree(const TempDir& dir, const std::string& rel, int folders, int files) {
  for (int d = 0; d < folders; ++d)
    for (int f = 0; f < files; ++f)
      dir.write(rel + "/d" + std::to_string(d) + "/s" + std::to_string(d % 7) + "/f" + std::to_string(f), "x");
}

// How many changes the kernel queues for one watcher before it drops the rest.
inline std::size_t queued_changes_limit() {
  std::ifstream in("/proc/sys/fs/inotify/max_queued_events");
  std::size_t limit = 16384;
  in >> limit;
  return limit;
}

// The threads of this process with this name.
inline std::vector<pid_t> threads_named(const std::string& name) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream in(task.path() / "comm");
    std::string comm;
    if (std::getline(in, comm) && comm == name) out.push_back(std::stoi(task.path().filename().string()));
  }
  return out;
}

// Keeps one thread of this process inside a signal handler until released, as if it were busy
// elsewhere; the rest of the process goes on. The thread must be waiting in a system call
// (holding no lock) when held.
class HeldThread {
 public:
  explicit HeldThread(pid_t tid) {
    if (::pipe(entered_) != 0 || ::pipe(released_) != 0) return;
    struct sigaction hold {};
    hold.sa_handler = [](int) {
      char c = 1;
      (void)!::write(entered_[1], &c, 1);
      (void)!::read(released_[0], &c, 1);
      (void)!::write(entered_[1], &c, 1);
    };
    ::sigemptyset(&hold.sa_mask);
    ::sigaction(SIGUSR2, &hold, &before_);
    char c;
    held_ = ::syscall(SYS_tgkill, ::getpid(), tid, SIGUSR2) == 0 && ::read(entered_[0], &c, 1) == 1;
  }
  ~HeldThread() {
    release();
    ::sigaction(SIGUSR2, &before_, nullptr);
    for (int fd : {entered_[0], entered_[1], released_[0], released_[1]}) ::close(fd);
  }
  HeldThread(const HeldThread&) = delete;
  HeldThread& operator=(const HeldThread&) = delete;

  bool held() const { return held_; }
  // Lets the thread go on, and waits until it has left the handler.
  void release() {
    if (!std::exchange(held_, false)) return;
    char c = 1;
    (void)!::write(released_[1], &c, 1);
    (void)!::read(entered_[0], &c, 1);
  }

 private:
  static inline int entered_[2] = {-1, -1};
  static inline int released_[2] = {-1, -1};
  struct sigaction before_ {};
  bool held_ = false;
};

// While it lives, the calling thread has no power to pass over file permissions (root's reads
// every folder); threads it starts meanwhile keep going without it. Linux keeps capabilities
// per thread: the rest of the process keeps its own.
class WithoutPermissionOverride {
 public:
  WithoutPermissionOverride() {
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct fewer[2] = {saved_[0], saved_[1]};
    fewer[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    dropped_ = ::syscall(SYS_capset, &header_, fewer) == 0;
  }
  ~WithoutPermissionOverride() {
    if (dropped_) ::syscall(SYS_capset, &header_, saved_);
  }
  WithoutPermissionOverride(const WithoutPermissionOverride&) = delete;
  WithoutPermissionOverride& operator=(const WithoutPermissionOverride&) = delete;

 private:
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2]{};
  bool dropped_ = false;
};

}  // namespace orbin::testing
