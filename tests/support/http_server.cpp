/*
 * Accepts connections on one thread and serves each on a thread of its own. A connection thread
 * does the TLS handshake if there is a certificate, reads one request, records it, runs the
 * handler and then closes in an orderly way. One mutex guards the request log and the thread list,
 * and it is released before the handler runs. Handlers can run at the same time, so state they
 * share needs its own guard. Destruction ends the accepting thread first, then waits for the
 * connections.
 */
#include "support/http_server.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <stdexcept>

namespace orbin::testing {
namespace {

bool equals_ci(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower is undefined for negative values, which a plain char above 0x7F may be, hence
           // the casts.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::string status_text(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 404:
      return "Not Found";
    default:
      return "Status";
  }
}

// One read from the connection, through TLS when it has it; 0 at its end.
ssize_t receive(int fd, SSL* tls, char* buffer, std::size_t size) {
  if (!tls) return ::recv(fd, buffer, size, 0);
  // Errors and a closed session both become 0, since callers stop on anything not positive.
  int n = SSL_read(tls, buffer, static_cast<int>(size));
  return n > 0 ? n : 0;
}

}  // namespace

TestCertificate make_test_certificate(const std::filesystem::path& dir) {
  TestCertificate made{(dir / "cert.pem").string(), (dir / "key.pem").string()};
  // The key is left unencrypted (-nodes) so that loading it needs no passphrase, and the
  // subjectAltName covers both the host name and the address a client may check.
  std::string command = fmt::format(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost "
      "-addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout '{}' -out '{}' 2>/dev/null",
      made.key_file, made.cert_file);
  if (std::system(command.c_str()) != 0) throw std::runtime_error("test certificate: openssl req failed");
  return made;
}

std::optional<std::string> HttpTestRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (equals_ci(n, name)) return v;
  return std::nullopt;
}

bool HttpConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // A write may take only part of the bytes, so the loop sends the rest. MSG_NOSIGNAL turns a
    // write to a departed client into an error instead of a signal.
    ssize_t n = tls_ ? SSL_write(tls_, bytes.data(), static_cast<int>(bytes.size()))
                     : ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void HttpConnection::respond(int status, std::string_view body,
                             const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string head = fmt::format("HTTP/1.1 {} {}\r\nContent-Length: {}\r\nConnection: close\r\n", status,
                                 status_text(status), body.size());
  // Extra headers are added after the fixed ones and do not replace them.
  for (const auto& [n, v] : headers) head += n + ": " + v + "\r\n";
  head += "\r\n";
  if (send(head)) send(body);
}

TestHttpServer::TestHttpServer(Handler handler, const TestCertificate* certificate) : handler_(std::move(handler)) {
  if (certificate) {
    // TLS writes go through write(2), which would raise SIGPIPE once a client has gone.
    ::signal(SIGPIPE, SIG_IGN);
    tls_context_ = SSL_CTX_new(TLS_server_method());
    if (!tls_context_ || SSL_CTX_use_certificate_chain_file(tls_context_, certificate->cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(tls_context_, certificate->key_file.c_str(), SSL_FILETYPE_PEM) != 1)
      throw std::runtime_error("test HTTP server: cannot load the test certificate");
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname reads back below.
  address.sin_port = 0;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listen_fd_, 64) != 0)
    throw std::runtime_error("test HTTP server: cannot listen on 127.0.0.1");
  socklen_t length = sizeof address;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  // Started last, because the accepting thread uses the listening socket and the TLS context set
  // up above.
  acceptor_ = std::thread([this] { accept_loop(); });
}

TestHttpServer::~TestHttpServer() {
  ::shutdown(listen_fd_, SHUT_RDWR);
  // The shutdown makes the blocked accept fail, which ends the loop. Closing the socket only after
  // the join keeps its number from being reused while the loop still uses it.
  acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(mutex_);
    // No thread can be added now. The list is moved out so that the joins run without the mutex,
    // which a connection thread still needs to record its request.
    connections.swap(connections_);
  }
  for (auto& t : connections) t.join();
  if (tls_context_) SSL_CTX_free(tls_context_);
}

std::string TestHttpServer::url(std::string_view path) const {
  return fmt::format("{}://localhost:{}{}", tls_context_ ? "https" : "http", port_, path);
}

std::vector<HttpTestRequest> TestHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void TestHttpServer::accept_loop() {
  while (true) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      // Any other error ends the loop, including the one caused by the destructor's shutdown.
      return;
    }
    std::lock_guard lock(mutex_);
    connections_.emplace_back([this, fd] { serve(fd); });
  }
}

void TestHttpServer::serve(int fd) {
  if (!tls_context_) return serve(fd, nullptr);
  SSL* tls = SSL_new(tls_context_);
  SSL_set_fd(tls, fd);
  // The inner serve closes fd itself, so only a failed handshake closes it here. SSL_free leaves a
  // descriptor set with SSL_set_fd open.
  if (SSL_accept(tls) == 1) {
    serve(fd, tls);
  } else {
    ::close(fd);
  }
  SSL_free(tls);
}

void TestHttpServer::serve(int fd, SSL* tls) {
  std::string data;
  char buffer[65536];
  std::size_t head_end = std::string::npos;
  while (head_end == std::string::npos) {
    ssize_t n = receive(fd, tls, buffer, sizeof buffer);
    if (n <= 0) {
      ::close(fd);
      return;
    }
    data.append(buffer, static_cast<std::size_t>(n));
    // Searches all the data so far, since the blank line may be split between two reads.
    head_end = data.find("\r\n\r\n");
  }
  HttpTestRequest request;
  std::string_view head(data.data(), head_end);
  auto line_end = head.find("\r\n");
  std::string_view request_line = head.substr(0, line_end);
  auto first_space = request_line.find(' ');
  auto second_space = request_line.find(' ', first_space + 1);
  request.method = std::string(request_line.substr(0, first_space));
  // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target starts at 4 and has 6 - 3 - 1 =
  // 2 characters.
  request.target = std::string(request_line.substr(first_space + 1, second_space - first_space - 1));
  std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    auto end = head.find("\r\n", pos);
    // The head was cut before the blank line, so its last header has no line ending of its own.
    if (end == std::string_view::npos) end = head.size();
    auto line = head.substr(pos, end - pos);
    auto colon = line.find(':');
    if (colon != std::string_view::npos)
      request.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
    pos = end + 2;
  }
  // The last read may have brought part of the body along; the 4 skips the blank line's
  // "\r\n\r\n".
  request.body = data.substr(head_end + 4);
  std::size_t wanted = request.header("Content-Length") ? std::stoul(*request.header("Content-Length")) : 0;
  while (request.body.size() < wanted) {
    ssize_t n = receive(fd, tls, buffer, sizeof buffer);
    // A client that stops early leaves a short body, which is still recorded and handled.
    if (n <= 0) break;
    request.body.append(buffer, static_cast<std::size_t>(n));
  }
  {
    std::lock_guard lock(mutex_);
    // Recorded before the handler runs, so a test that has received its response finds the request
    // in requests().
    requests_.push_back(request);
  }
  HttpConnection connection(fd, tls);
  handler_(request, connection);
  // Tells a TLS client that the data ended on purpose; it must be sent before the write side is
  // shut.
  if (tls) SSL_shutdown(tls);
  ::shutdown(fd, SHUT_WR);
  // Let the client read everything before the close, so it sees an orderly end.
  while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
  }
  ::close(fd);
}

}  // namespace orbin::testing
