#pragma once
// The matches of one query over a file's text, line by line.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace re2 {
class RE2;
}

namespace orbin {

class TextSearcher {
 public:
  // The query is escaped to be found literally unless `is_regex`. The error is the expression
  // engine's message.
  static Result<TextSearcher> create(std::string_view query, bool is_regex, bool case_sensitive);

  // Matches `expression` as written, with the engine's default options.
  static Result<TextSearcher> from_expression(const std::string& expression);

  enum class PerLine { AllMatches, FirstMatch };

  struct Match {
    std::size_t line_number;  // from 1
    std::string_view line;    // without its terminator
    std::size_t column;       // byte offset from 0
    std::size_t length;       // bytes
  };

  // Every successive non-overlapping match of every line of `text` (or each line's first one),
  // in order, at most `limit`. Whole-text passes find the candidate lines; each is then matched
  // by itself, so the matches are exactly those of matching every line alone. Lines are those
  // of text/lines.hpp.
  void search(std::string_view text, std::size_t limit, const std::function<void(const Match&)>& found,
              PerLine per_line = PerLine::AllMatches) const;

 private:
  TextSearcher() = default;
  // The matches of one line; false once `limit` is reached.
  bool match_line(std::string_view line, std::size_t number, std::size_t limit, std::size_t& count,
                  const std::function<void(const Match&)>& found, PerLine per_line) const;

  // The expression as this thread matches with it. RE2 guards the state of its matching with a
  // lock that each match takes: threads sharing one object on many short lines spend much of
  // their time passing that lock's memory between them, so each thread has its own copy.
  const re2::RE2& thread_regex() const;

  std::shared_ptr<const re2::RE2> regex_;
  std::uint64_t id_ = 0;     // tells this expression's copies in the threads from earlier ones
  std::string literal_;      // set when a byte-for-byte search gives the same matches as the expression
  bool fold_ascii_ = false;  // the literal is lower-case and looked for in the text with A to Z lowered
  // ASCII that every match holds, case-folded: lines without it (A to Z lowered) cannot match.
  std::string required_;
  bool required_folds_ = false;  // it holds s or k, which U+017F and U+212A fold to
  bool whole_text_pass_ = false;
};

}  // namespace orbin
