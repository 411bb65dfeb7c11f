#pragma once
// The two kinds of server the bridge talks to, each over one ServerChild. Every write and read
// is bounded by the caller's deadline; an answer is recognised by parsing each message, so
// events, server requests and late answers to earlier requests are passed over.
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "wasm/host/bridge/server_child.hpp"

namespace orbin::wasm::bridge {

// A TypeScript server: one request per line on its input, framed messages on its output.
class TsServerProcess {
 public:
  explicit TsServerProcess(std::unique_ptr<ServerChild> child) : child_(std::move(child)) {}

  // Announces a file ("open"; nothing is answered). True when the message reached the stream.
  bool open(std::string_view path, std::string_view content, std::string_view script_kind, Deadline deadline);
  // The raw body of the response to this request; the error is "tsserver: no response for {}".
  Result<std::string> request(std::string_view command, const Json& arguments, Deadline deadline);

  pid_t pid() const { return child_->pid(); }
  // It sent a message too large to read: the server has to go.
  bool overflowed() const { return child_->connection().overflowed(); }

 private:
  Sent send(std::string_view command, const Json& arguments, Deadline deadline);

  std::unique_ptr<ServerChild> child_;
  // Shared by "open" and requests; the first message carries 1.
  std::uint32_t seq_ = 0;
};

// A language server speaking JSON-RPC 2.0 in Content-Length frames.
class LspServerProcess {
 public:
  LspServerProcess(std::string name, std::unique_ptr<ServerChild> child)
      : name_(std::move(name)), child_(std::move(child)) {}
  ~LspServerProcess();
  LspServerProcess(const LspServerProcess&) = delete;
  LspServerProcess& operator=(const LspServerProcess&) = delete;

  // The raw body of the response: the message whose top-level id is this request's and which
  // has no method (a server request may reuse the number).
  std::optional<std::string> request(std::string_view method, const Json& params, Deadline deadline);
  // True when the notification reached the stream.
  bool notify(std::string_view method, const Json& params, Deadline deadline);

  const std::string& name() const { return name_; }
  pid_t pid() const { return child_->pid(); }
  // It sent a message too large to read: the server has to go.
  bool overflowed() const { return child_->connection().overflowed(); }

 private:
  std::string name_;
  std::unique_ptr<ServerChild> child_;
  std::uint64_t id_ = 0;  // the "initialize" request carries 1
};

}  // namespace orbin::wasm::bridge
