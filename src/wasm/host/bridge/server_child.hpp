#pragma once
// One server child: started from an argument vector (never a shell) in its own process group,
// standard input and output piped, standard error discarded. It runs under orbin-server-reaper
// (found beside the executable), which ends the server and every process it started, even one
// that left the group with setsid, when the child is ended here, when the editor dies, and when
// one of the reaper's two watching processes is killed. Where the editor may make a cgroup, the
// server's tree runs in one of its own, which ending the child kills as a whole. Ending it
// closes the reaper's lifeline and reaps it (killing the group when the reaper is slow or
// missing), so no server or process of its outlives its owner or stays behind as a zombie.
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "platform/process.hpp"
#include "platform/process_cgroup.hpp"
#include "wasm/host/bridge/connection.hpp"

namespace orbin::wasm::bridge {

class ServerChild {
 public:
  // The error is the process layer's ("program not found", or the OS cause).
  static Result<std::unique_ptr<ServerChild>> start(const std::string& program, std::vector<std::string> args,
                                                    const platform::Environment& environment);
  ~ServerChild();
  ServerChild(const ServerChild&) = delete;
  ServerChild& operator=(const ServerChild&) = delete;

  pid_t pid() const { return child_->pid(); }
  ServerConnection& connection() { return connection_; }
  const ServerConnection& connection() const { return connection_; }

 private:
  ServerChild(std::shared_ptr<platform::Child> child, ServerConnection connection, platform::UniqueFd lifeline,
              std::unique_ptr<platform::ProcessCgroup> cgroup)
      : child_(std::move(child)),
        connection_(std::move(connection)),
        lifeline_(std::move(lifeline)),
        cgroup_(std::move(cgroup)) {}

  std::shared_ptr<platform::Child> child_;  // the reaper, or the server itself without one
  ServerConnection connection_;
  platform::UniqueFd lifeline_;                      // the reaper's standard error; closing it ends the server's tree
  std::unique_ptr<platform::ProcessCgroup> cgroup_;  // the server's tree, where one could be made
};

}  // namespace orbin::wasm::bridge
