#include "platform/concurrent_text.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <mutex>

namespace orbin::platform {
namespace {

// Asks for the whole 2 MiB pages inside the room to be huge pages, where the kernel grants them
// on request; a refusal leaves ordinary pages.
void advise_huge_pages(char* start, std::size_t length) {
  constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
  const auto from = (reinterpret_cast<std::uintptr_t>(start) + kHugePage - 1) & ~(kHugePage - 1);
  const auto to = (reinterpret_cast<std::uintptr_t>(start) + length) & ~(kHugePage - 1);
  if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

}  // namespace

void ConcurrentText::Room::extend_to(std::size_t length) {
  auto at = static_cast<std::size_t>(pptr() - pbase());
  while (at < length) {
    const int step = static_cast<int>(std::min<std::size_t>(length - at, INT_MAX));
    pbump(step);
    at += static_cast<std::size_t>(step);
  }
}

ConcurrentText::ConcurrentText(std::string text) : written_end_(text.size()), room_(std::move(text)) {
  advise_huge_pages(room_.start(), room_.size());
}

void ConcurrentText::write(std::size_t at, std::initializer_list<std::string_view> pieces) {
  std::size_t end = at;
  for (std::string_view piece : pieces) end += piece.size();
  for (;;) {
    {
      std::shared_lock lock(mutex_);
      if (end <= room_.size()) {
        char* to = room_.start() + at;
        for (std::string_view piece : pieces) {
          if (!piece.empty()) std::memcpy(to, piece.data(), piece.size());
          to += piece.size();
        }
        for (std::size_t seen = written_end_.load(std::memory_order_relaxed);
             seen < end && !written_end_.compare_exchange_weak(seen, end, std::memory_order_relaxed);) {
        }
        return;
      }
    }
    grow(end);
  }
}

void ConcurrentText::grow(std::size_t needed) {
  std::unique_lock lock(mutex_);
  const std::size_t old = room_.size();
  if (needed <= old) return;
  // No write is under way: what was written lies before the furthest end written, and only
  // that is copied into the larger room.
  room_.extend_to(written_end_.load(std::memory_order_relaxed));
  std::string text = std::move(room_).str();
  const std::size_t wanted = std::max(needed, 2 * old);
  text.reserve(wanted);
  room_ = Room(std::move(text));
  if (room_.size() < needed) {
    // A put area that ends at the string's length rather than at its reserved room.
    text = std::move(room_).str();
    text.resize(wanted);
    room_ = Room(std::move(text));
  }
  advise_huge_pages(room_.start(), room_.size());
}

std::string ConcurrentText::take(std::size_t length) {
  std::unique_lock lock(mutex_);
  room_.extend_to(std::min(length, room_.size()));
  std::string text = std::move(room_).str();
  text.resize(length);
  return text;
}

}  // namespace orbin::platform
