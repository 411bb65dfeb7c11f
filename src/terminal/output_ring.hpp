#pragma once
// The output of a buffered terminal session (`term_*`): its lines, the bounded channel from the
// reader thread and the ring that keeps the lines until the front end reads them.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace orbin::terminal {

// One read of output (not a text line), or a read-error line.
struct OutputLine {
  std::string text;
  bool is_stderr = false;
  std::uint64_t timestamp = 0;  // ms since 1970; 0 before it
};
void to_json(Json& out, const OutputLine& line);

// A first-in first-out ring of at most `kCapacity` lines; the oldest go first when it is full.
class OutputRing {
 public:
  static constexpr std::size_t kCapacity = 10000;
  OutputRing() : slots_(kCapacity) {}

  void push(OutputLine line);
  // The `n` oldest lines (fewer when fewer are held), removed.
  std::vector<OutputLine> take(std::uint64_t n);
  std::size_t size() const { return size_; }
  // Lines discarded since the last call; the count starts again at 0.
  std::uint64_t take_dropped() { return std::exchange(dropped_, 0); }
  std::uint64_t total() const { return total_; }

 private:
  std::vector<OutputLine> slots_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
  std::uint64_t dropped_ = 0;
  std::uint64_t total_ = 0;
};

// The reader thread's channel to term_read. A send into a full channel waits; closing the
// channel (the receiving end is gone) wakes it, and every send then fails.
class OutputChannel {
 public:
  // An empty item is the end marker.
  using Item = std::optional<OutputLine>;
  static constexpr std::size_t kCapacity = 1000;

  explicit OutputChannel(std::size_t capacity = kCapacity) : capacity_(capacity) {}
  bool send(Item item);
  // The next item if one is waiting; never waits.
  std::optional<Item> try_receive();
  void close();

 private:
  std::mutex mutex_;
  std::condition_variable not_full_;
  std::deque<Item> items_;
  const std::size_t capacity_;
  bool closed_ = false;
};

}  // namespace orbin::terminal
