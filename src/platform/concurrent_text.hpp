#pragma once
// A string that several threads fill at once, each copying into a byte range it was handed, so
// that no lock is held across a copy. The room the ranges are written into is the string's own
// size: all the room it has reserved, sized without being written (so it takes memory only
// where the ranges reach), grown by reserving more, and cut to the length written at the end,
// when the string is moved out without a copy. Large room is asked of the system as huge pages,
// so that it faults in a few hundred steps rather than one per 4 KiB page.
#include <cstddef>
#include <initializer_list>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace orbin::platform {

class ConcurrentText {
 public:
  // Takes over `text` (and the room it has reserved); ranges lie after its end, and the text
  // never grows past `most_bytes`.
  ConcurrentText(std::string text, std::size_t most_bytes);

  // Copies `pieces`, one after another, to `at` bytes from the start, growing the room when
  // the range does not fit. Safe from any thread, as long as no two ranges written overlap.
  // False, with nothing written, when the room cannot grow to hold the range: it would pass
  // `most_bytes`, or the system has no memory for it.
  [[nodiscard]] bool write(std::size_t at, std::initializer_list<std::string_view> pieces);

  // The text of the first `length` bytes (the taken-over text and the ranges written), once
  // every write has returned. Every byte below `length` must have been taken over or written.
  // The object is left empty.
  std::string take(std::size_t length);

 private:
  bool grow(std::size_t needed);

  std::shared_mutex mutex_;  // shared by the writes, held alone to grow the room
  std::string text_;         // its size is the room; past the ranges written, unwritten
  char* room_;               // text_'s characters, read by the writes without touching text_
  std::size_t room_size_;
  const std::size_t most_bytes_;
};

}  // namespace orbin::platform
