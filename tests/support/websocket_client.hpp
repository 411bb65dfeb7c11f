/*
 * Drives one connection from the test's side: a test sends the request built by handshake(), reads
 * the reply's head, then swaps text frames. Everything received passes through one buffer, from
 * which the head and each frame are cut in turn, so bytes that arrive early wait for the next
 * read. The head must therefore be taken before the first frame.
 */
#pragma once
// Test support: a plain TCP client that speaks just enough WebSocket to talk to the extension
// host (the handshake, unmasked server frames, masked short client text frames).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace orbin::testing {

class Socket {
 public:
  explicit Socket(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Bounds each recv to 5 s, so a silent server ends the wait in receive() instead of hanging
    // the test.
    timeval timeout{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Socket() { ::close(fd_); }
  bool connected() const { return connected_; }
  void send(std::string_view data) {
    // MSG_NOSIGNAL turns a write to a closed peer into a failed assertion rather than a SIGPIPE
    // that would end the test process.
    ASSERT_EQ(::send(fd_, data.data(), data.size(), MSG_NOSIGNAL), ssize_t(data.size()));
  }
  // Reads until `enough` says the bytes so far suffice, or the peer closes.
  std::string receive(const std::function<bool(const std::string&)>& enough) {
    while (!enough(buffer_)) {
      char chunk[4096];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
    // A copy of all that is buffered, nothing consumed: the callers cut off what they used. After
    // a timeout or a close it may hold less than `enough` asked for.
    return buffer_;
  }
  std::string http_head() {
    std::string all = receive([](const std::string& b) { return b.find("\r\n\r\n") != std::string::npos; });
    std::size_t end = all.find("\r\n\r\n");
    std::string head = all.substr(0, end);
    buffer_ = end == std::string::npos ? "" : all.substr(end + 4);
    return head;
  }
  // One unmasked server frame's text.
  std::string frame() {
    auto whole = [](const std::string& b) {
      if (b.size() < 2) return false;
      // The low 7 bits give the length, where 126 means that the next two bytes hold it, high byte
      // first: 0x7E 0x01 0x00 is 256, so the frame is whole at 260 bytes.
      std::size_t len = static_cast<unsigned char>(b[1]) & 0x7F, off = 2;
      if (len == 126) {
        if (b.size() < 4) return false;
        len = (static_cast<unsigned char>(b[2]) << 8) | static_cast<unsigned char>(b[3]);
        off = 4;
      }
      return b.size() >= off + len;
    };
    std::string b = receive(whole);
    if (!whole(b)) return "<no frame>";
    std::size_t len = static_cast<unsigned char>(b[1]) & 0x7F, off = 2;
    if (len == 126) len = (static_cast<unsigned char>(b[2]) << 8) | static_cast<unsigned char>(b[3]), off = 4;
    std::string text = b.substr(off, len);
    buffer_ = b.substr(off + len);
    return text;
  }
  void send_text(std::string_view text) {
    std::string out;
    out.push_back(static_cast<char>(0x81));
    // The top bit marks the frame as masked, which leaves 7 bits for the length: `text` must stay
    // at or below 125 bytes.
    out.push_back(static_cast<char>(0x80 | text.size()));
    const char mask[4] = {0x12, 0x34, 0x56, 0x78};
    out.append(mask, 4);
    for (std::size_t i = 0; i < text.size(); ++i) out.push_back(static_cast<char>(text[i] ^ mask[i % 4]));
    send(out);
  }

 private:
  int fd_;
  bool connected_ = false;
  std::string buffer_;
};

// `origin_line` is either empty or a complete header line with its own line break, since the break
// added after it is the blank line that ends the head.
inline std::string handshake(std::uint16_t port, const std::string& host, const std::string& origin_line) {
  return "GET / HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) +
         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
         "Sec-WebSocket-Version: 13\r\n" +
         origin_line + "\r\n";
}

}  // namespace orbin::testing
