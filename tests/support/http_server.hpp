#pragma once
// Test support: a small HTTP/1.1 server on 127.0.0.1 (an ephemeral port), one request per
// connection, answered by a handler that writes the raw response itself, so tests can send
// any status, header or body shape (a false length, chunks past a limit, bad bytes).
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace orbin::testing {

struct HttpTestRequest {
  std::string method;
  std::string target;  // as sent: a path, or an absolute URL when the client talks to a proxy
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The first header of that name (ASCII case ignored).
  std::optional<std::string> header(std::string_view name) const;
};

class HttpConnection {
 public:
  explicit HttpConnection(int fd) : fd_(fd) {}
  // False once the client has gone.
  bool send(std::string_view bytes);
  // A whole response with Content-Length and "Connection: close".
  void respond(int status, std::string_view body, const std::vector<std::pair<std::string, std::string>>& headers = {});

 private:
  int fd_;
};

class TestHttpServer {
 public:
  using Handler = std::function<void(const HttpTestRequest&, HttpConnection&)>;
  explicit TestHttpServer(Handler handler);
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  int port() const { return port_; }
  // "http://localhost:PORT" + path.
  std::string url(std::string_view path) const;
  std::vector<HttpTestRequest> requests() const;

 private:
  void accept_loop();
  void serve(int fd);

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<std::thread> connections_;
  std::vector<HttpTestRequest> requests_;
};

}  // namespace orbin::testing
