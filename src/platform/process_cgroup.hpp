#pragma once
// A cgroup (version 2) of its own for one tree of processes, made below the program's own
// cgroup where the program may make one (a delegated systemd scope, a container's root, root
// itself). Ending it kills everything in it at once with cgroup.kill, however its processes
// left their parent, process group or session, and whichever of them died first. Processes
// join it themselves (writing "0" to its cgroup.procs) before they start anything, so nothing
// they start is ever outside it; joining needs write access to the program's own cgroup too.
#include <memory>
#include <string>
#include <string_view>

namespace orbin::platform {

class ProcessCgroup {
 public:
  // A fresh cgroup named `{prefix}-{pid}-{n}`, or none where there is no version 2 hierarchy,
  // the program's cgroup cannot take a child or let processes move into one, or the kernel
  // has no cgroup.kill (before 5.14).
  static std::unique_ptr<ProcessCgroup> create(std::string_view prefix);

  // Kills what is left in it, waits a little for it to empty and removes it.
  ~ProcessCgroup();
  ProcessCgroup(const ProcessCgroup&) = delete;
  ProcessCgroup& operator=(const ProcessCgroup&) = delete;

  // Its folder in the cgroup file system.
  const std::string& path() const { return path_; }
  // SIGKILL to every process in it.
  void kill() const;

 private:
  explicit ProcessCgroup(std::string path) : path_(std::move(path)) {}

  const std::string path_;
};

}  // namespace orbin::platform
