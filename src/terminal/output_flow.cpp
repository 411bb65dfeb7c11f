#include "terminal/output_flow.hpp"

#include <algorithm>

namespace orbin::terminal {

std::uint64_t OutputFlow::page_length(std::string_view text) {
  // One unit for each character's first byte, and a second for those past U+FFFF (a four-byte
  // sequence, a surrogate pair to the page).
  std::uint64_t units = 0;
  for (unsigned char byte : text) units += ((byte & 0xC0) != 0x80) + (byte >= 0xF0);
  return units;
}

void OutputFlow::sent(std::uint64_t chars) {
  std::unique_lock lock(mutex_);
  unacknowledged_ += chars;
  if (!acknowledging_ || released_ || unacknowledged_ <= kHighWatermark) return;
  room_.wait(lock, [&] { return released_ || unacknowledged_ <= kLowWatermark; });
}

void OutputFlow::acknowledge(std::uint64_t chars) {
  std::lock_guard lock(mutex_);
  acknowledging_ = true;
  unacknowledged_ -= std::min(chars, unacknowledged_);
  if (unacknowledged_ <= kLowWatermark) room_.notify_all();
}

void OutputFlow::release() {
  std::lock_guard lock(mutex_);
  released_ = true;
  room_.notify_all();
}

}  // namespace orbin::terminal
