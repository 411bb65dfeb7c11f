#pragma once
// How much of a streaming session's output the page has still to write to its screen. The
// page's terminal keeps what arrives in a queue of its own and writes it a frame at a time; a
// flood faster than that piled up there (a Ctrl+C came back after eleven seconds of scrolling
// through it). So the page acknowledges what it has written, and the session's reader stops
// reading the terminal while more than kHighWatermark characters are unacknowledged, until they
// are down to kLowWatermark: the program then blocks on its own output, and the screen after a
// Ctrl+C waits on little.
//
// Characters are counted as the page counts them, in UTF-16 code units. Flow control starts with
// the first acknowledgement: a client that never acknowledges (a script, a test) is never held
// back by it.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string_view>

namespace orbin::terminal {

class OutputFlow {
 public:
  // A few hundred thousand characters: a page that keeps up acknowledges output some
  // milliseconds after it came, and with 100,000 in flight a flood reached the window at two
  // thirds of its pace without flow control; the screen writes this many in about a tenth of a
  // second.
  static constexpr std::uint64_t kHighWatermark = 300'000;
  static constexpr std::uint64_t kLowWatermark = 150'000;

  // The reader, once `chars` characters (page_length) are on their way to the page: counts
  // them, and while too much is unacknowledged waits until enough is, or until `release`.
  void sent(std::uint64_t chars);
  // The page has written `chars` more characters; more than is unacknowledged counts as all.
  void acknowledge(std::uint64_t chars);
  // The session ends: nothing waits any more, now or later.
  void release();

  // The characters of `text` (valid UTF-8) as the page counts them.
  static std::uint64_t page_length(std::string_view text);

 private:
  std::mutex mutex_;
  std::condition_variable room_;
  std::uint64_t unacknowledged_ = 0;
  bool acknowledging_ = false;  // the page has acknowledged once
  bool released_ = false;
};

}  // namespace orbin::terminal
