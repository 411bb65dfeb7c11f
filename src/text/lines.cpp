#include "text/lines.hpp"

#include <emmintrin.h>

namespace orbin {

std::size_t count_line_feeds(std::string_view text) {
  const __m128i line_feed = _mm_set1_epi8('\n');
  const char* p = text.data();
  std::size_t count = 0, i = 0;
  // Sixteen byte counters, each raised by one per line feed in its column, for at most 255
  // steps before they are summed, so that none overflows.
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

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for_each_line(text, [&](std::size_t, std::string_view line) {
    lines.push_back(line);
    return true;
  });
  return lines;
}

}  // namespace orbin
