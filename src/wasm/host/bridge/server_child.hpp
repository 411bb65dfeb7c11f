#pragma once
// One server child: started from an argument vector (never a shell) in its own process group,
// standard input and output piped, standard error discarded. Ending it kills the group and
// reaps the child, so no server outlives its owner or stays behind as a zombie.
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "platform/process.hpp"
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

 private:
  ServerChild(std::shared_ptr<platform::Child> child, ServerConnection connection)
      : child_(std::move(child)), connection_(std::move(connection)) {}

  std::shared_ptr<platform::Child> child_;
  ServerConnection connection_;
};

}  // namespace orbin::wasm::bridge
