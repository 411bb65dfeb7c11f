#pragma once
// The words the index keeps and how they are compared: the scanner that finds them in a line,
// the trigrams of stored words, and the fuzzy score of a stored word against a query.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace orbin {

// Finds the words of a line: a letter or underscore followed by at least two letters, digits
// or underscores, all ASCII, taken left to right without overlapping (the pattern
// "[a-zA-Z_][a-zA-Z0-9_]{2,}").
class WordScanner {
 public:
  WordScanner();
  // Calls `word(offset, length)` for each word of `line`.
  template <class F>
  void scan(std::string_view line, F&& word) const {
    const std::size_t n = line.size();
    std::size_t i = 0;
    while (i < n) {
      auto b = static_cast<unsigned char>(line[i]);
      if (!starts_[b]) {
        ++i;
        continue;
      }
      std::size_t j = i + 1;
      while (j < n && continues_[static_cast<unsigned char>(line[j])]) ++j;
      // A start inside a shorter run cannot reach three characters either.
      if (j - i >= 3) word(i, j - i);
      i = j;
    }
  }

 private:
  bool starts_[256];
  bool continues_[256];
};

// Trigrams of stored words are three bytes of [a-z0-9_]: a small dense key space.
constexpr int kTrigramAlphabet = 37;
constexpr std::size_t kTrigramCount = kTrigramAlphabet * kTrigramAlphabet * kTrigramAlphabet;

// The place of a byte in the trigram alphabet, or -1.
int trigram_letter(unsigned char c);

// The key of three bytes, or -1 when they cannot be a trigram of a stored word.
long trigram_key(const char* p);

// How well a stored word (lower-case ASCII) matches the lower-cased query `q` (`q_chars` is
// its code points); 0 when it does not.
float word_score(std::string_view word, std::string_view q, const std::u32string& q_chars);

// The runs of stored-word bytes in `text` that start with a letter or underscore (leading
// digits left out), at least three long: a line holding `text` (with A to Z lowered) holds each
// of them inside one of its words.
std::vector<std::string_view> word_parts(std::string_view text);

// The longest of `word_parts(text)`; empty when there is none.
std::string_view word_part(std::string_view text);

}  // namespace orbin
