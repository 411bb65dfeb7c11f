#include "platform/concurrent_text.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>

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

ConcurrentText::ConcurrentText(std::string text, std::size_t most_bytes)
    : text_(std::move(text)), room_(text_.data()), room_size_(text_.size()), most_bytes_(most_bytes) {
  advise_huge_pages(room_, text_.capacity());
}

bool ConcurrentText::write(std::size_t at, std::initializer_list<std::string_view> pieces) {
  std::size_t end = at;
  for (std::string_view piece : pieces) end += piece.size();
  for (;;) {
    {
      std::shared_lock lock(mutex_);
      if (end <= room_size_) {
        char* to = room_ + at;
        for (std::string_view piece : pieces) {
          if (!piece.empty()) std::memcpy(to, piece.data(), piece.size());
          to += piece.size();
        }
        return true;
      }
    }
    if (!grow(end)) return false;
  }
}

bool ConcurrentText::grow(std::size_t needed) {
  if (needed > most_bytes_) return false;
  std::unique_lock lock(mutex_);
  const std::size_t size = text_.size();
  if (needed <= size) return true;
  // The room grows ahead of the ranges by an eighth (a megabyte at least), so that the writes
  // rarely stop for it while at most an eighth of it is left unwritten at the end. Growing it
  // zeroes the new bytes: where they were reserved that is also where they first take memory.
  constexpr std::size_t kLeastStep = std::size_t{1} << 20;
  const std::size_t ahead = std::min(most_bytes_, std::max(needed, size + std::max(size / 8, kLeastStep)));
  try {
    if (needed > text_.capacity()) {
      // Twice the reservation, so that the copies of a text that keeps growing add up to no
      // more than its length.
      text_.reserve(std::min(most_bytes_, std::max(needed, 2 * text_.capacity())));
      advise_huge_pages(text_.data(), text_.capacity());
    }
    text_.resize(std::min(ahead, text_.capacity()));
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  // A refused growth leaves the text as it was.
  room_ = text_.data();
  room_size_ = text_.size();
  return needed <= room_size_;
}

std::string ConcurrentText::take(std::size_t length) {
  std::unique_lock lock(mutex_);
  text_.resize(length);
  std::string text = std::move(text_);
  text_.clear();
  room_ = text_.data();
  room_size_ = 0;
  return text;
}

}  // namespace orbin::platform
