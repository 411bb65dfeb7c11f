#pragma once
// A string that several threads fill at once, each copying into a byte range it was handed, so
// that no lock is held across a copy. The string's reserved room is written in place and
// becomes the finished string without a copy; large room is asked of the system as huge pages,
// so that it faults in a few hundred steps rather than one per 4 KiB page.
#include <atomic>
#include <cstddef>
#include <initializer_list>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <string_view>

namespace orbin::platform {

class ConcurrentText {
 public:
  // Takes over `text` (and the room it has reserved); ranges lie after its end.
  explicit ConcurrentText(std::string text);

  // Copies `pieces`, one after another, to `at` bytes from the start, growing the room when
  // the range does not fit. Safe from any thread, as long as no two ranges written overlap.
  void write(std::size_t at, std::initializer_list<std::string_view> pieces);

  // The text of the first `length` bytes (the taken-over text and the ranges written), once
  // every write has returned. The object is left empty.
  std::string take(std::size_t length);

 private:
  // The room is a string buffer's put area: it spans the string's reserved room, and moving
  // the string out at the end keeps what was written there (up to the put position).
  class Room : public std::stringbuf {
   public:
    explicit Room(std::string text) : std::stringbuf(std::move(text), std::ios::out | std::ios::ate) {}
    char* start() const { return pbase(); }
    std::size_t size() const { return static_cast<std::size_t>(epptr() - pbase()); }
    // Moves the put position forward to `length` bytes from the start (at most the room).
    void extend_to(std::size_t length);
  };

  void grow(std::size_t needed);

  std::shared_mutex mutex_;               // shared by the writes, held alone to grow the room
  std::atomic<std::size_t> written_end_;  // the furthest end of a range written
  Room room_;
};

}  // namespace orbin::platform
