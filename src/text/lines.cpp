#include "text/lines.hpp"

#include <immintrin.h>

#include "core/cpu_features.hpp"

namespace orbin {

namespace {

// Sixteen byte counters, each raised by one per line feed in its column, for at most 255 steps
// before they are summed, so that none overflows; from `i` on.
std::size_t count_from(std::string_view text, std::size_t i) {
  const __m128i line_feed = _mm_set1_epi8('\n');
  const char* p = text.data();
  std::size_t count = 0;
  while (i + 16 <= text.size()) {
    __m128i counters = _mm_setzero_si128();
    for (int steps = 0; steps < 255 && i + 16 <= text.size(); ++steps, i += 16)
      counters =
          _mm_sub_epi8(counters, _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)), line_feed));
    __m128i sums = _mm_sad_epu8(counters, _mm_setzero_si128());
    count += static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) +
             static_cast<std::size_t>(_mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
  }
  for (; i < text.size(); ++i) count += p[i] == '\n';
  return count;
}

// The same with thirty-two counters; what is left for fewer goes the baseline's way.
__attribute__((target("avx2"))) std::size_t count_wide(std::string_view text) {
  const __m256i line_feed = _mm256_set1_epi8('\n');
  const char* p = text.data();
  std::size_t count = 0, i = 0;
  while (i + 32 <= text.size()) {
    __m256i counters = _mm256_setzero_si256();
    for (int steps = 0; steps < 255 && i + 32 <= text.size(); ++steps, i += 32)
      counters = _mm256_sub_epi8(
          counters, _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)), line_feed));
    __m256i sums = _mm256_sad_epu8(counters, _mm256_setzero_si256());
    count += static_cast<std::size_t>(_mm256_extract_epi64(sums, 0) + _mm256_extract_epi64(sums, 1) +
                                      _mm256_extract_epi64(sums, 2) + _mm256_extract_epi64(sums, 3));
  }
  return count + count_from(text, i);
}

}  // namespace

std::size_t count_line_feeds(std::string_view text) { return cpu_has_avx2() ? count_wide(text) : count_from(text, 0); }

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for_each_line(text, [&](std::size_t, std::string_view line) {
    lines.push_back(line);
    return true;
  });
  return lines;
}

}  // namespace orbin
