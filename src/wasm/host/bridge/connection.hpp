#pragma once
// The two pipes to a server child: Content-Length framed messages read with a deadline, and
// writes bounded by a deadline that keep draining the server's output while they wait, so a
// server blocked on a full output pipe cannot stall a write (and the runtime's lock) for ever.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "platform/fd.hpp"

namespace orbin::wasm::bridge {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// How much of one message reached the server's input.
enum class Sent {
  Whole,
  // The deadline passed part-way; the rest is written before anything else, so the stream
  // stays framed and the message still arrives whole once the server reads again.
  Tail,
  // Nothing of it (the server is gone, or an earlier message's rest could not be written).
  Nothing,
};

// TooLarge: a body over kMaxBody or a block of header lines over kMaxHeader was announced or
// sent; nothing more is read from that server.
enum class ReadStop { Timeout, End, Error, TooLarge };

struct ReadFailure {
  ReadStop stop = ReadStop::Timeout;
  // Stopped inside a body of `length` bytes, rather than among header lines.
  bool in_body = false;
  std::size_t length = 0;
  std::string error;  // the OS cause, for ReadStop::Error
};

// "Content-Length: N\r\n\r\n" followed by the body.
std::string frame(std::string_view body);

class ServerConnection {
 public:
  // Output is read in pieces of this size.
  static constexpr std::size_t kReadPiece = 262144;
  // A write stops draining once this much unread output is held, so a server that floods
  // while it never reads cannot exhaust memory; the write then only waits for room.
  static constexpr std::size_t kDrainLimit = std::size_t{64} << 20;
  // The largest message body and block of header lines read; past either the server is not
  // worth the editor's memory.
  static constexpr std::size_t kMaxBody = std::size_t{64} << 20;
  static constexpr std::size_t kMaxHeader = std::size_t{64} << 10;

  // Takes our ends of the server's standard input and output; both are made non-blocking.
  ServerConnection(platform::UniqueFd to_server, platform::UniqueFd from_server);

  Sent send(std::string_view bytes, Deadline deadline);

  // The next message's body, decoded as UTF-8 with U+FFFD for invalid sequences. A block of
  // header lines without a usable "Content-Length: " (or with 0) is passed over. A message cut
  // by the deadline stays buffered and is finished by the next call.
  tl::expected<std::string, ReadFailure> next_body(Deadline deadline);
  // A message was too large: every later read fails with ReadStop::TooLarge at once.
  bool overflowed() const { return overflowed_; }

 private:
  enum class Fill { Data, Timeout, End, Error };
  Fill fill(Deadline deadline);
  void read_available();
  bool flush(std::string_view& pending, Deadline deadline);
  void compact();

  platform::UniqueFd to_server_;
  platform::UniqueFd from_server_;
  std::string buffer_;
  std::size_t pos_ = 0;      // start of the unread bytes in buffer_
  std::size_t scanned_ = 0;  // bytes after pos_ already searched for a line feed
  bool in_body_ = false;
  std::size_t length_ = 0;        // of the current header block or body
  std::size_t header_bytes_ = 0;  // of the header lines read of the current block
  bool overflowed_ = false;
  bool ended_ = false;   // the server's output reached its end
  bool broken_ = false;  // the server's input is closed
  std::string read_error_;
  std::string owed_;  // the unwritten rest of a message cut by its deadline
};

}  // namespace orbin::wasm::bridge
