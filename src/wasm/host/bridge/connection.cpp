/*
 * Moves Content-Length framed messages over two non-blocking pipes, with poll calls bounded by the
 * caller's deadline. Writing goes through a loop that also collects the peer's output into the
 * buffer that reading later parses, so both directions share that buffer and its end and error
 * state. Reading is a resumable state machine: header lines, then a body, with progress kept in
 * members so that a timeout loses nothing. An unfinished write is likewise kept and goes out
 * before the next message.
 */
#include "wasm/host/bridge/connection.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>

#include <cerrno>
#include <charconv>

#include "core/os_error.hpp"
#include "text/utf8.hpp"

namespace orbin::wasm::bridge {
namespace {

constexpr std::string_view kLengthHeader = "Content-Length: ";

std::string_view trim(std::string_view s) {
  constexpr std::string_view blanks = " \t\r\n\v\f";
  auto first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

// The header's number, or 0 when it is not a plain unsigned decimal; a number too large for
// the type reads as the largest.
std::size_t parse_length(std::string_view text) {
  // The end check comes first, so "12x" gives 0 even though its digits parse; an over-long run of
  // digits passes it and becomes SIZE_MAX, which the body limit then rejects.
  std::size_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (end != text.data() + text.size()) return 0;
  if (ec == std::errc::result_out_of_range) return SIZE_MAX;
  if (ec != std::errc()) return 0;
  return n;
}

int millis_left(Deadline deadline) {
  // Rounding up keeps a remainder of 0.4 ms as 1, so 0 means the deadline has truly passed.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > INT32_MAX ? INT32_MAX : static_cast<int>(left);
}

void make_non_blocking(int fd) {
  if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

}  // namespace

std::string frame(std::string_view body) {
  std::string out = fmt::format("{}{}\r\n\r\n", kLengthHeader, body.size());
  out.append(body);
  return out;
}

ServerConnection::ServerConnection(platform::UniqueFd to_server, platform::UniqueFd from_server)
    : to_server_(std::move(to_server)), from_server_(std::move(from_server)) {
  make_non_blocking(to_server_.get());
  make_non_blocking(from_server_.get());
  broken_ = !to_server_;
  ended_ = !from_server_;
}

Sent ServerConnection::send(std::string_view bytes, Deadline deadline) {
  if (!owed_.empty()) {
    std::string_view rest = owed_;
    bool done = flush(rest, deadline);
    // flush shortens only the view, so the difference in sizes is what was written: 100 owed with
    // 30 left erases the first 70.
    owed_.erase(0, owed_.size() - rest.size());
    if (!done) return Sent::Nothing;
  }
  std::string_view rest = bytes;
  if (flush(rest, deadline)) return Sent::Whole;
  // With no byte written the stream is still at a message boundary, so nothing has to be owed.
  if (broken_ || rest.size() == bytes.size()) return Sent::Nothing;
  owed_ = rest;
  return Sent::Tail;
}

bool ServerConnection::flush(std::string_view& pending, Deadline deadline) {
  while (!pending.empty()) {
    if (broken_) return false;
    int left = millis_left(deadline);
    if (left == 0) return false;
    // An ended or failed output pipe is left out of the poll, since it would report ready every
    // time and turn the wait into a busy loop.
    bool drain = !ended_ && read_error_.empty() && buffer_.size() - pos_ < kDrainLimit;
    pollfd fds[2] = {{to_server_.get(), POLLOUT, 0}, {from_server_.get(), POLLIN, 0}};
    int rc = ::poll(fds, drain ? 2 : 1, left);
    if (rc < 0) {
      if (errno == EINTR) continue;
      broken_ = true;
      return false;
    }
    // Output is collected before the input's error check, so what the server wrote before closing
    // its input is still kept.
    if (drain && fds[1].revents != 0) read_available();
    if (fds[0].revents & (POLLERR | POLLNVAL)) {
      broken_ = true;
      return false;
    }
    if (!(fds[0].revents & POLLOUT)) continue;
    auto n = platform::write_once(to_server_.get(), pending);
    if (!n) {
      if (n.error() == EAGAIN) continue;
      broken_ = true;  // EPIPE: the server closed its input or is gone
      return false;
    }
    pending.remove_prefix(*n);
  }
  return true;
}

void ServerConnection::read_available() {
  std::size_t old = buffer_.size();
  buffer_.resize(old + kReadPiece);
  auto n = platform::read_once(from_server_.get(), std::span(buffer_.data() + old, kReadPiece));
  // Cuts the buffer back to the bytes really read; on failure that is its old size.
  buffer_.resize(old + n.value_or(0));
  if (n && *n == 0) ended_ = true;
  if (!n && n.error() != EAGAIN) read_error_ = os_error_text(n.error());
}

ServerConnection::Fill ServerConnection::fill(Deadline deadline) {
  while (true) {
    if (!read_error_.empty()) return Fill::Error;
    if (ended_) return Fill::End;
    int left = millis_left(deadline);
    if (left == 0) return Fill::Timeout;
    pollfd p{from_server_.get(), POLLIN, 0};
    int rc = ::poll(&p, 1, left);
    if (rc < 0) {
      if (errno == EINTR) continue;
      read_error_ = last_os_error();
      return Fill::Error;
    }
    if (rc == 0) continue;  // the deadline check answers
    std::size_t before = buffer_.size();
    read_available();
    // A wakeup that added nothing loops again, where an end or error just recorded is returned.
    if (buffer_.size() > before) return Fill::Data;
  }
}

void ServerConnection::compact() {
  if (pos_ == buffer_.size()) {
    buffer_.clear();
    pos_ = 0;
  } else if (pos_ > buffer_.size() / 2) {
    buffer_.erase(0, pos_);
    pos_ = 0;
  }
}

tl::expected<std::string, ReadFailure> ServerConnection::next_body(Deadline deadline) {
  auto too_large = [this] {
    overflowed_ = true;
    return tl::unexpected(ReadFailure{ReadStop::TooLarge, in_body_, in_body_ ? length_ : 0, {}});
  };
  while (true) {
    if (overflowed_) return too_large();
    if (in_body_) {
      if (buffer_.size() - pos_ >= length_) {
        std::string body = utf8::decode_lossy(std::string_view(buffer_).substr(pos_, length_));
        // Advances by the raw length, because decoding can change the size of the text.
        pos_ += length_;
        in_body_ = false;
        length_ = 0;
        compact();
        return body;
      }
    } else if (auto lf = buffer_.find('\n', pos_ + scanned_); lf != std::string::npos) {
      std::string_view line = std::string_view(buffer_).substr(pos_, lf - pos_);
      pos_ = lf + 1;
      scanned_ = 0;
      header_bytes_ += line.size() + 1;
      if (header_bytes_ > kMaxHeader) return too_large();
      if (trim(line).empty()) {
        header_bytes_ = 0;
        // Set before the size check so that the failure reports the announced length.
        in_body_ = length_ > 0;
        if (length_ > kMaxBody) return too_large();
      } else if (line.starts_with(kLengthHeader)) {
        length_ = parse_length(trim(line.substr(kLengthHeader.size())));
      }
      continue;
    } else {
      // Remembers the searched part of an unfinished line: after 10 bytes without a line feed, the
      // next search starts at the 11th.
      scanned_ = buffer_.size() - pos_;
      if (header_bytes_ + scanned_ > kMaxHeader) return too_large();
    }
    compact();
    Fill got = fill(deadline);
    if (got == Fill::Data) continue;
    ReadStop stop = got == Fill::End ? ReadStop::End : got == Fill::Error ? ReadStop::Error : ReadStop::Timeout;
    return tl::unexpected(ReadFailure{stop, in_body_, in_body_ ? length_ : 0, read_error_});
  }
}

}  // namespace orbin::wasm::bridge
