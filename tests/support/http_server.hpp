#pragma once
// Test support: a small HTTP/1.1 server on 127.0.0.1 (an ephemeral port), one request per
// connection, answered by a handler that writes the raw response itself, so tests can send
// any status, header or body shape (a false length, chunks past a limit, bad bytes). Given a
// certificate it speaks HTTPS.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

struct ssl_st;
struct ssl_ctx_st;

namespace orbin::testing {

// A self-signed certificate for "localhost" and 127.0.0.1 with its key, made by the openssl
// tool in `dir` when a test runs; a client trusts it by taking `cert_file` as its CA bundle.
struct TestCertificate {
  std::string cert_file;
  std::string key_file;
};
TestCertificate make_test_certificate(const std::filesystem::path& dir);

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
  explicit HttpConnection(int fd, ssl_st* tls = nullptr) : fd_(fd), tls_(tls) {}
  // False once the client has gone.
  bool send(std::string_view bytes);
  // A whole response with Content-Length and "Connection: close".
  void respond(int status, std::string_view body, const std::vector<std::pair<std::string, std::string>>& headers = {});

 private:
  int fd_;
  ssl_st* tls_;
};

class TestHttpServer {
 public:
  using Handler = std::function<void(const HttpTestRequest&, HttpConnection&)>;
  explicit TestHttpServer(Handler handler, const TestCertificate* certificate = nullptr);
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  int port() const { return port_; }
  // "http://localhost:PORT" + path, or "https://..." when it speaks HTTPS.
  std::string url(std::string_view path) const;
  std::vector<HttpTestRequest> requests() const;

 private:
  void accept_loop();
  void serve(int fd);
  void serve(int fd, ssl_st* tls);

  Handler handler_;
  ssl_ctx_st* tls_context_ = nullptr;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<std::thread> connections_;
  std::vector<HttpTestRequest> requests_;
};

}  // namespace orbin::testing
