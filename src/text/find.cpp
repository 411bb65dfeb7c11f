#include "text/find.hpp"

#include <immintrin.h>

#include "core/cpu_features.hpp"

namespace orbin {

namespace {

bool is_lower_letter(unsigned char c) { return c >= 'a' && c <= 'z'; }

// Whether `hay` begins with the needle: a byte equals a needle byte that is a lower-case letter
// when it is that letter in either case.
bool starts_with(const char* hay, std::string_view needle, bool fold_ascii) {
  for (std::size_t i = 0; i < needle.size(); ++i) {
    auto h = static_cast<unsigned char>(hay[i]), n = static_cast<unsigned char>(needle[i]);
    if (h != n && !(fold_ascii && is_lower_letter(n) && (h | 0x20) == n)) return false;
  }
  return true;
}

// Sixteen bytes at a time (the baseline's vectors), from `i` on.
std::size_t find_from(std::string_view hay, std::string_view needle, bool fold_ascii, std::size_t i) {
  const std::size_t m = needle.size();
  const auto first = static_cast<unsigned char>(needle.front()), last = static_cast<unsigned char>(needle.back());
  // Or-ing 0x20 into a byte makes A to Z lower case; it is done only where the needle has a
  // letter, so that no other byte can be mistaken for it.
  const __m128i want_first = _mm_set1_epi8(static_cast<char>(first));
  const __m128i want_last = _mm_set1_epi8(static_cast<char>(last));
  const __m128i fold_first = _mm_set1_epi8(fold_ascii && is_lower_letter(first) ? 0x20 : 0);
  const __m128i fold_last = _mm_set1_epi8(fold_ascii && is_lower_letter(last) ? 0x20 : 0);
  const char* h = hay.data();
  const std::size_t starts = hay.size() - m + 1;  // the offsets where the needle may begin
  for (; i + 16 <= starts; i += 16) {
    __m128i a = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i)), fold_first);
    __m128i b = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i + m - 1)), fold_last);
    auto mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, want_first), _mm_cmpeq_epi8(b, want_last))));
    for (; mask != 0; mask &= mask - 1) {
      std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(mask));
      if (starts_with(h + at, needle, fold_ascii)) return at;
    }
  }
  for (; i < starts; ++i)
    if (starts_with(h + i, needle, fold_ascii)) return i;
  return std::string_view::npos;
}

// The same, thirty-two bytes at a time; what is left for fewer goes the baseline's way.
__attribute__((target("avx2"))) std::size_t find_wide(std::string_view hay, std::string_view needle, bool fold_ascii) {
  const std::size_t m = needle.size();
  const auto first = static_cast<unsigned char>(needle.front()), last = static_cast<unsigned char>(needle.back());
  const __m256i want_first = _mm256_set1_epi8(static_cast<char>(first));
  const __m256i want_last = _mm256_set1_epi8(static_cast<char>(last));
  const __m256i fold_first = _mm256_set1_epi8(fold_ascii && is_lower_letter(first) ? 0x20 : 0);
  const __m256i fold_last = _mm256_set1_epi8(fold_ascii && is_lower_letter(last) ? 0x20 : 0);
  const char* h = hay.data();
  const std::size_t starts = hay.size() - m + 1;
  std::size_t i = 0;
  for (; i + 32 <= starts; i += 32) {
    __m256i a = _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(h + i)), fold_first);
    __m256i b = _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(h + i + m - 1)), fold_last);
    auto mask = static_cast<unsigned>(
        _mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi8(a, want_first), _mm256_cmpeq_epi8(b, want_last))));
    for (; mask != 0; mask &= mask - 1) {
      std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(mask));
      if (starts_with(h + at, needle, fold_ascii)) return at;
    }
  }
  return find_from(hay, needle, fold_ascii, i);
}

}  // namespace

std::size_t find_literal(std::string_view hay, std::string_view needle, bool fold_ascii) {
  if (needle.empty()) return 0;
  if (needle.size() > hay.size()) return std::string_view::npos;
  return cpu_has_avx2() ? find_wide(hay, needle, fold_ascii) : find_from(hay, needle, fold_ascii, 0);
}

}  // namespace orbin
