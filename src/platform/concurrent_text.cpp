// Built as C++23 (CMakeLists.txt), for the one call C++20 lacks: a string sized without
// writing its characters, so that its reserved room becomes its size at no cost and takes memory
// only where the writes reach.
#include "platform/concurrent_text.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>

#if !defined(__cpp_lib_string_resize_and_overwrite)
#error "concurrent_text.cpp needs std::string::resize_and_overwrite (C++23; GCC 12 with -std=c++23)"
#endif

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

// Sizes `text` to `size`, keeping what it holds; characters past its old size are left as they
// are, for the writes to fill. Throws as a reservation does when the memory is refused.
void size_without_writing(std::string& text, std::size_t size) {
  text.resize_and_overwrite(size, [](char*, std::size_t n) { return n; });
}

}  // namespace

ConcurrentText::ConcurrentText(std::string text, std::size_t most_bytes)
    : text_(std::move(text)), most_bytes_(most_bytes) {
  size_without_writing(text_, std::max(text_.size(), std::min(most_bytes_, text_.capacity())));
  room_ = text_.data();
  room_size_ = text_.size();
  advise_huge_pages(room_, room_size_);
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
  if (needed <= room_size_) return true;
  try {
    // Twice the room, so that the copies of a text that keeps growing add up to no more than
    // its length; then whatever more the string reserved.
    size_without_writing(text_, std::min(most_bytes_, std::max(needed, 2 * room_size_)));
    size_without_writing(text_, std::min(most_bytes_, text_.capacity()));
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  // A refused growth leaves the text as it was.
  room_ = text_.data();
  room_size_ = text_.size();
  advise_huge_pages(room_, room_size_);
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
