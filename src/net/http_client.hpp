#pragma once
// The HTTP client of every outgoing request (the fetch and proxy commands, the update check):
// one transfer handle per request, a total time budget, redirects followed here (each target
// checked by the address guard), the system proxy, verified TLS, a cap on the body size and,
// for long downloads, a rule that ends a transfer which has all but stopped.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "net/system_proxy.hpp"
#include "text/url.hpp"

namespace orbin::net {

inline constexpr std::uint64_t kMaxResponseBytes = 52428800;

// A transfer that moves fewer than `bytes_per_second` on average over `time` has stalled.
struct LowSpeedLimit {
  std::uint32_t bytes_per_second = 1024;
  std::chrono::seconds time{30};
};

struct ClientOptions {
  std::chrono::milliseconds total_timeout{30000};
  std::chrono::milliseconds connect_timeout{10000};
  int max_redirects = 5;
  std::uint64_t max_body = kMaxResponseBytes;
  // None: only the total time budget ends a slow transfer.
  std::optional<LowSpeedLimit> low_speed;
  ProxySources proxy;
  // Tests only: lets a direct connection reach loopback addresses (the local test server);
  // every other refused address class stays refused. Nothing a caller of a command can set.
  bool allow_loopback_for_tests = false;
  // Only https addresses, the first and every redirect target.
  bool https_only = false;
  // Tests only: a CA bundle trusted in place of the system's (a certificate made for the
  // local test server); empty for the system's. Nothing a caller of a command can set.
  std::string ca_file_for_tests;
};

struct HttpRequest {
  std::string method = "GET";
  // Sent as given, with "User-Agent: Orbin/{version}" added unless one of them names it.
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
};

// Receives the final response as it arrives: its status and declared length once its headers
// are in, then its body piece by piece. An error from either stops the transfer.
class ResponseSink {
 public:
  virtual ~ResponseSink() = default;
  virtual Result<void> begin(long status, std::optional<std::uint64_t> length) = 0;
  virtual Result<void> write(std::string_view bytes) = 0;
};

// Why a request failed: before the final response's headers were in (the send), while its
// body was read, because the body is over the cap (`size`: the declared length, or the bytes
// received when the read was stopped), because the sink stopped it (`text`: its error), or
// because, once connected, it moved slower than the low-speed limit (`text`: the library's).
struct HttpFailure {
  enum class Stage { Send, Read, TooLarge, Sink, Stalled };
  Stage stage;
  std::string text;
  std::uint64_t size = 0;
};

class HttpClient {
 public:
  ~HttpClient();
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;

  // Sends the request and answers the final response's body, whatever its status.
  tl::expected<std::string, HttpFailure> send(const Url& url, HttpRequest request);
  // The same, handing the final response to `sink` as it arrives.
  tl::expected<void, HttpFailure> send(const Url& url, HttpRequest request, ResponseSink& sink);

 private:
  friend Result<HttpClient> build_http_client(const ClientOptions& options);
  struct Impl;
  explicit HttpClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The error is the cause of a client that cannot be made.
Result<HttpClient> build_http_client(const ClientOptions& options = {});

// A header that may be sent as given: a token name, and a value without control characters
// other than tab (a CR or LF would start another header). The error says what is wrong.
Result<void> check_header(std::string_view name, std::string_view value);

}  // namespace orbin::net
