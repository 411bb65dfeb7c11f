#include "index/words.hpp"

#include <algorithm>
#include <vector>

namespace orbin {

namespace {

// The edit distance of `word` (ASCII, so one character a byte) and `q`, or any value above
// `bound` once it is sure to exceed it. Two rows, kept between calls.
std::size_t bounded_levenshtein(std::string_view word, const std::u32string& q, std::size_t bound) {
  thread_local std::vector<std::size_t> previous, current;
  previous.resize(q.size() + 1);
  current.resize(q.size() + 1);
  for (std::size_t j = 0; j <= q.size(); ++j) previous[j] = j;
  for (std::size_t i = 1; i <= word.size(); ++i) {
    current[0] = i;
    std::size_t row_min = i;
    const auto c = static_cast<char32_t>(static_cast<unsigned char>(word[i - 1]));
    for (std::size_t j = 1; j <= q.size(); ++j) {
      std::size_t substitution = previous[j - 1] + (c == q[j - 1] ? 0 : 1);
      current[j] = std::min({previous[j] + 1, current[j - 1] + 1, substitution});
      row_min = std::min(row_min, current[j]);
    }
    // Every later cell is at least the smallest of this row.
    if (row_min > bound) return bound + 1;
    previous.swap(current);
  }
  return previous[q.size()];
}

}  // namespace

WordScanner::WordScanner() {
  for (int b = 0; b < 256; ++b) {
    bool letter = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || b == '_';
    starts_[b] = letter;
    continues_[b] = letter || (b >= '0' && b <= '9');
  }
}

int trigram_letter(unsigned char c) {
  if (c >= 'a' && c <= 'z') return c - 'a';
  if (c >= '0' && c <= '9') return 26 + (c - '0');
  if (c == '_') return 36;
  return -1;
}

long trigram_key(const char* p) {
  int a = trigram_letter(static_cast<unsigned char>(p[0]));
  int b = trigram_letter(static_cast<unsigned char>(p[1]));
  int c = trigram_letter(static_cast<unsigned char>(p[2]));
  if (a < 0 || b < 0 || c < 0) return -1;
  return (a * kTrigramAlphabet + b) * kTrigramAlphabet + c;
}

float word_score(std::string_view word, std::string_view q, const std::u32string& q_chars) {
  if (word == q) return 1.0f;
  if (word.starts_with(q)) return 0.9f;
  if (word.find(q) != std::string_view::npos) return 0.8f;
  std::size_t k = 0;
  for (char c : word)
    if (k < q_chars.size() && static_cast<char32_t>(static_cast<unsigned char>(c)) == q_chars[k]) ++k;
  if (k == q_chars.size()) return 0.6f;
  std::size_t longest = std::max(word.size(), q.size());
  if (longest == 0) return 0.0f;
  const float l = static_cast<float>(longest);
  // The largest distance that keeps the word, by the same f32 test.
  std::size_t bound = 0;
  while (static_cast<float>(bound + 1) / l < 0.4f) ++bound;
  if (static_cast<float>(bound) / l >= 0.4f) return 0.0f;
  // The distance is at least the difference in length, which may already rule the word out.
  std::size_t length_gap = word.size() > q_chars.size() ? word.size() - q_chars.size() : q_chars.size() - word.size();
  if (length_gap > bound) return 0.0f;
  std::size_t d = bounded_levenshtein(word, q_chars, bound);
  if (d > bound) return 0.0f;
  return 0.5f * (1.0f - static_cast<float>(d) / l);
}

std::vector<std::string_view> word_parts(std::string_view text) {
  std::vector<std::string_view> parts;
  for (std::size_t i = 0; i < text.size();) {
    auto b = static_cast<unsigned char>(text[i]);
    if (trigram_letter(b) < 0 || (b >= '0' && b <= '9')) {
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    while (j < text.size() && trigram_letter(static_cast<unsigned char>(text[j])) >= 0) ++j;
    if (j - i >= 3) parts.push_back(text.substr(i, j - i));
    i = j;
  }
  return parts;
}

std::string_view word_part(std::string_view text) {
  std::string_view best;
  for (std::string_view part : word_parts(text))
    if (part.size() > best.size()) best = part;
  return best;
}

}  // namespace orbin
