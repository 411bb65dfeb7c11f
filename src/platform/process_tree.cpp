#include "platform/process_tree.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "core/os_error.hpp"
#include "platform/fd.hpp"
#include "platform/folder.hpp"
#include "platform/process.hpp"

namespace orbin::platform {
namespace {

struct ProcStat {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t group = 0;
  pid_t session = 0;
  // With the pid, the identity of a process: a recycled pid has a later start time.
  unsigned long long start_time = 0;
  bool ended = false;  // a zombie waiting to be reaped
};

// Fields after the command name, which may itself hold spaces and parentheses.
std::optional<ProcStat> read_stat(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(in, text)) return std::nullopt;
  auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(close + 1));
  char state;
  ProcStat st;
  st.pid = pid;
  if (!(rest >> state >> st.ppid >> st.group >> st.session)) return std::nullopt;
  std::string skipped;
  for (int field = 7; field <= 21; ++field) rest >> skipped;
  if (!(rest >> st.start_time)) return std::nullopt;
  st.ended = state == 'Z' || state == 'X';
  return st;
}

Result<std::vector<ProcStat>> scan_processes() {
  auto proc = Folder::open("/proc");
  if (!proc) return fail(os_error_text(proc.error()));
  std::vector<ProcStat> all;
  // A listing cut short answers the processes seen before it.
  (void)proc->list([&](std::string_view name, EntryKind) {
    const std::string text(name);
    char* end = nullptr;
    long pid = std::strtol(text.c_str(), &end, 10);
    if (pid <= 0 || *end != '\0') return;
    if (auto st = read_stat(static_cast<pid_t>(pid))) all.push_back(*st);
  });
  return all;
}

// Which processes of the session a leader leads: all of them, or those of one process group.
using GroupFilter = std::optional<pid_t>;

bool in_session_of(const ProcStat& p, pid_t leader, GroupFilter group) {
  return p.session == leader && p.pid != leader && (!group || p.group == *group);
}

// The processes of the session `root` leads (of `group` in it, when given) and, with
// `descendants`, those below it by parent; `root` excluded.
std::set<pid_t> tree_members(pid_t root, const std::vector<ProcStat>& all, bool descendants, GroupFilter group) {
  std::set<pid_t> members;
  for (const auto& p : all)
    if (in_session_of(p, root, group)) members.insert(p.pid);
  bool grew = descendants;
  while (grew) {
    grew = false;
    for (const auto& p : all) {
      if (p.pid == root || members.count(p.pid)) continue;
      if (p.ppid == root || members.count(p.ppid)) {
        members.insert(p.pid);
        grew = true;
      }
    }
  }
  return members;
}

// Pins the process with a pidfd, checks it is still the one the scan saw, and kills it.
void kill_member(const ProcStat& seen) {
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, seen.pid, 0)));
  if (!pidfd && errno != ENOSYS) return;
  auto now = read_stat(seen.pid);
  if (!now || now->start_time != seen.start_time) return;
  if (pidfd) {
    ::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0);
  } else {
    // Without pidfds a pid recycled between the check and the kill stays possible; the
    // window is a few microseconds.
    (void)send_signal(seen.pid, SIGKILL, SignalScope::Process);
  }
}

// SIGKILL to `root`, then to its members (tree_members), twice over.
tl::expected<void, TreeKillError> kill_members(pid_t root, bool descendants, GroupFilter group) {
  for (int pass = 0; pass < 2; ++pass) {
    auto all = scan_processes();
    if (!all) return tl::unexpected(TreeKillError{true, all.error()});
    auto members = tree_members(root, *all, descendants, group);
    // The root first, so it cannot start anything new while the rest is killed.
    if (pass == 0)
      if (auto killed = send_signal(root, SIGKILL, SignalScope::Process); !killed)
        return tl::unexpected(TreeKillError{false, killed.error()});
    for (const auto& p : *all)
      if (members.count(p.pid)) kill_member(p);
  }
  return {};
}

}  // namespace

tl::expected<void, TreeKillError> kill_process_tree(pid_t root) { return kill_members(root, true, std::nullopt); }

tl::expected<void, TreeKillError> kill_session_group(pid_t leader, pid_t group) {
  return kill_members(leader, false, group);
}

Result<bool> wait_for_session_to_empty(pid_t leader, std::chrono::steady_clock::time_point deadline,
                                       std::optional<pid_t> group) {
  for (;;) {
    auto all = scan_processes();
    if (!all) return fail(all.error());
    bool left = false;
    // Each member's pidfd turns readable when it ends, which is when the session is looked at
    // again.
    std::vector<UniqueFd> pinned;
    for (const auto& p : *all) {
      if (!in_session_of(p, leader, group) || p.ended) continue;
      left = true;
      UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, p.pid, 0)));
      if (pidfd) pinned.push_back(std::move(pidfd));
    }
    if (!left) return true;
    auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (remaining <= 0) return false;
    if (pinned.empty()) {
      // No pidfds (an old kernel), or the members ended meanwhile: look again a little later.
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(remaining, 10)));
      continue;
    }
    std::vector<pollfd> ends;
    for (const auto& fd : pinned) ends.push_back({fd.get(), POLLIN, 0});
    (void)::poll(ends.data(), ends.size(), static_cast<int>(remaining));
  }
}

}  // namespace orbin::platform
