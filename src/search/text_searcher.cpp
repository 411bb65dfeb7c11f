#include "search/text_searcher.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <vector>

#include "search/prefilter.hpp"
#include "text/find.hpp"
#include "text/lines.hpp"
#include "text/unicode.hpp"
#include "text/utf8.hpp"

namespace orbin {

namespace {

// Expression text in which every context assertion (line or text edges, word boundaries) is
// absent: its matches inside a line are then matches inside the whole text as well.
bool free_of_context_assertions(std::string_view pattern) {
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '^' || c == '$') return false;
    if (c == '\\' && i + 1 < pattern.size()) {
      char e = pattern[++i];
      if (e == 'b' || e == 'B' || e == 'A' || e == 'z') return false;
    }
  }
  return true;
}

bool has_ascii_letter(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; });
}

// Whether the text has a character that case-folds to ASCII (U+017F to s, U+212A to k).
bool has_folding_to_ascii(std::string_view text) {
  return find_literal(text, "\xC5\xBF", false) != std::string_view::npos ||
         find_literal(text, "\xE2\x84\xAA", false) != std::string_view::npos;
}

std::atomic<std::uint64_t> next_id{0};

// A carriage return is part of the line terminator only right before a line feed.
std::string_view without_carriage_return(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

Result<TextSearcher> TextSearcher::create(std::string_view query, bool is_regex, bool case_sensitive) {
  TextSearcher s;
  std::string expression = is_regex ? std::string(query) : RE2::QuoteMeta(re2::StringPiece(query.data(), query.size()));
  RE2::Options options;
  options.set_log_errors(false);
  options.set_case_sensitive(case_sensitive);
  auto regex = std::make_shared<const RE2>(expression, options);
  if (!regex->ok()) return fail(regex->error());
  s.regex_ = std::move(regex);
  s.id_ = next_id.fetch_add(1) + 1;
  // A literal is found byte for byte when case counts or it has no letters to fold; an ASCII
  // one is found in the text with A to Z lowered, unless it holds a letter that also folds
  // with a character outside ASCII (k with the Kelvin sign, s with the long s).
  if (!is_regex && !query.empty()) {
    if (case_sensitive || (unicode::is_ascii(query) && !has_ascii_letter(query))) {
      s.literal_ = std::string(query);
    } else if (unicode::is_ascii(query) && query.find_first_of("kKsS") == std::string_view::npos) {
      s.literal_.resize(query.size());
      unicode::lower_ascii(query, s.literal_.data());
      s.fold_ascii_ = true;
    }
  }
  // A literal that cannot be found byte for byte (one with a k or an s that folds with a
  // character outside ASCII) still has its ASCII stretches in every match.
  if (s.literal_.empty()) s.required_ = Prefilter(expression, options).required_ascii();
  s.required_folds_ = s.required_.find_first_of("sk") != std::string::npos;
  s.whole_text_pass_ = free_of_context_assertions(expression);
  return s;
}

Result<TextSearcher> TextSearcher::from_expression(const std::string& expression) {
  TextSearcher s;
  RE2::Options options;
  options.set_log_errors(false);
  auto regex = std::make_shared<const RE2>(expression, options);
  if (!regex->ok()) return fail(regex->error());
  s.regex_ = std::move(regex);
  s.id_ = next_id.fetch_add(1) + 1;
  s.required_ = Prefilter(expression, options).required_ascii();
  s.required_folds_ = s.required_.find_first_of("sk") != std::string::npos;
  s.whole_text_pass_ = free_of_context_assertions(expression);
  return s;
}

const RE2& TextSearcher::thread_regex() const {
  // One expression for this thread, made again only when a call brings another one.
  thread_local std::uint64_t made_for = 0;
  thread_local std::unique_ptr<const RE2> own;
  if (made_for != id_) {
    own = std::make_unique<const RE2>(regex_->pattern(), regex_->options());
    made_for = id_;
  }
  return *own;
}

bool TextSearcher::match_line(std::string_view line, std::size_t number, std::size_t limit, std::size_t& count,
                              const std::function<void(const Match&)>& found, PerLine per_line) const {
  const bool first_only = per_line == PerLine::FirstMatch;
  if (!literal_.empty()) {
    auto next = [&](std::size_t from) {
      std::size_t hit = find_literal(line.substr(from), literal_, fold_ascii_);
      return hit == std::string_view::npos ? hit : from + hit;
    };
    for (std::size_t at = next(0); at != std::string_view::npos; at = next(at + literal_.size())) {
      found({number, line, at, literal_.size()});
      if (++count >= limit) return false;
      if (first_only) break;
    }
    return true;
  }
  const re2::StringPiece text(line.data(), line.size());
  std::size_t pos = 0;
  std::optional<std::size_t> last_end;
  while (pos <= line.size()) {
    re2::StringPiece m;
    if (!thread_regex().Match(text, pos, line.size(), RE2::UNANCHORED, &m, 1)) break;
    auto start = static_cast<std::size_t>(m.data() - line.data());
    std::size_t end = start + m.size();
    if (start == end) {
      // After an empty match move one character on; one right at the previous match's end
      // is not taken.
      std::size_t step = end < line.size() ? std::max<std::size_t>(1, utf8::sequence_length(line, end)) : 1;
      pos = end + step;
      if (last_end == end) continue;
    } else {
      pos = end;
    }
    last_end = end;
    found({number, line, start, end - start});
    if (++count >= limit) return false;
    if (first_only) break;
  }
  return true;
}

void TextSearcher::search(std::string_view text, std::size_t limit, const std::function<void(const Match&)>& found,
                          PerLine per_line) const {
  std::size_t count = 0;
  if (limit == 0) return;
  if (!literal_.empty() && literal_.find('\n') != std::string::npos) return;  // no line holds a line feed
  // What candidate lines are found by: the literal, a stretch every match holds (looked for
  // with A to Z lowered, unless a character in the text could fold to it), or the expression.
  std::string_view needle = literal_;
  bool lowered = fold_ascii_;
  if (literal_.empty() && !required_.empty() && !(required_folds_ && has_folding_to_ascii(text))) {
    needle = required_;
    lowered = true;
  }
  if (needle.empty() && !whole_text_pass_) {
    for_each_line(text, [&](std::size_t number, std::string_view line) {
      return match_line(line, number, limit, count, found, per_line);
    });
    return;
  }
  // Find the next candidate in the whole text, match its line alone, go on after that line.
  const std::size_t n = text.size();
  const re2::StringPiece whole(text.data(), n);
  std::size_t pos = 0;      // always the start of a line
  std::size_t counted = 0;  // line feeds before this offset are counted in `lines_before`
  std::size_t lines_before = 0;
  while (pos < n) {
    std::size_t start;
    if (!needle.empty()) {
      std::size_t hit = find_literal(text.substr(pos), needle, lowered);
      if (hit == std::string_view::npos) return;
      start = pos + hit;
    } else {
      re2::StringPiece m;
      if (!thread_regex().Match(whole, pos, n, RE2::UNANCHORED, &m, 1)) return;
      start = static_cast<std::size_t>(m.data() - text.data());
      if (start == n && text[n - 1] == '\n') return;  // past the last line
    }
    std::size_t line_start = pos;
    if (start > pos) {
      const void* nl = ::memrchr(text.data() + pos, '\n', start - pos);
      if (nl) line_start = static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) + 1;
    }
    lines_before += count_line_feeds(text.substr(counted, line_start - counted));
    counted = line_start;
    const void* nl = std::memchr(text.data() + start, '\n', n - start);
    std::size_t line_end = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) : n;
    std::string_view line = text.substr(line_start, line_end - line_start);
    if (nl) line = without_carriage_return(line);
    if (!match_line(line, lines_before + 1, limit, count, found, per_line)) return;
    pos = line_end + 1;
  }
}

}  // namespace orbin
