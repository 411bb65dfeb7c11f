#pragma once
// The HTTP client of every outgoing request (the fetch and proxy commands, the update check):
// one transfer handle per request, a total time budget, redirects followed here (each target
// checked by the address guard), the system proxy, verified TLS and a cap on the body size.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "net/system_proxy.hpp"
#include "text/url.hpp"

namespace orbin::net {

inline constexpr std::uint64_t kMaxResponseBytes = 52428800;

struct ClientOptions {
  std::chrono::milliseconds total_timeout{30000};
  std::chrono::milliseconds connect_timeout{10000};
  int max_redirects = 5;
  std::uint64_t max_body = kMaxResponseBytes;
  ProxySources proxy;
  // Tests only: lets a direct connection reach loopback addresses (the local test server);
  // every other refused address class stays refused. Nothing a caller of a command can set.
  bool allow_loopback_for_tests = false;
};

struct HttpRequest {
  std::string method = "GET";
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
};

// Why a request failed: before the final response's headers were in (the send), while its
// body was read, or because the body is over the cap (`size`: the declared length, or the
// bytes received when the read was stopped).
struct HttpFailure {
  enum class Stage { Send, Read, TooLarge };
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
