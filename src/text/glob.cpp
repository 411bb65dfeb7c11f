/*
 * Compiles path globs into bit masks and runs them over a text one character at a time, without
 * backtracking. `parse` turns a pattern into tokens or an error; `Program` gives each token a bit
 * and lays one or more parsed patterns into shared masks; matching then shifts a mask of live
 * states along the text. A `Glob` holds its parsed pattern and a program of its own, while a
 * `GlobSet` builds one joint program from the parsed patterns of its globs. Programs do not change
 * after construction, and matching keeps its state in locals.
 */
#include "text/glob.hpp"

#include <algorithm>
#include <utility>

#include "text/utf8.hpp"

namespace orbin::glob {

namespace {

bool is_separator(char32_t c) { return c == U'/' || c == U'\\'; }

// A member written alone is a range with equal ends; a range written backwards, such as `z-a`,
// holds nothing.
struct CharSet {
  bool negated = false;
  std::vector<std::pair<char32_t, char32_t>> ranges;

  bool contains(char32_t c) const {
    bool inside =
        std::any_of(ranges.begin(), ranges.end(), [c](const auto& r) { return r.first <= c && c <= r.second; });
    return inside != negated;
  }
};

// One step of a compiled pattern. Each token is an automaton state; matching a character
// moves from a token's state to the next one.
struct Token {
  enum class Kind {
    Literal,    // the character `c`
    Separator,  // either separator
    AnyChar,    // `?`
    Set,        // a bracket expression
    Star,       // `*`, and a final `**`: any run
    AnyDirs,    // `**/`: nothing, or any run ending in a separator
  };
  Kind kind;
  char32_t c = 0;
  std::size_t set = 0;  // index into the pattern's sets
};

inline char32_t next_char(std::string_view s, std::size_t& pos) {
  auto b = static_cast<unsigned char>(s[pos]);
  if (b < 0x80) {
    ++pos;
    return b;
  }
  return utf8::next_code_point(s, pos);
}

}  // namespace

// Stands outside the unnamed namespace because the header names this type. `Token::set` indexes
// `sets`, so the two vectors belong together.
struct Parsed {
  std::vector<Token> tokens;
  std::vector<CharSet> sets;
};

namespace {

Result<Parsed> parse(std::string_view pattern) {
  const std::u32string p = utf8::decode_code_points(pattern);
  const std::size_t n = p.size();
  Parsed out;
  std::size_t i = 0;
  while (i < n) {
    char32_t c = p[i];
    if (c == U'*') {
      std::size_t run = 1;
      while (i + run < n && p[i + run] == U'*') ++run;
      if (run >= 3) return fail("three or more consecutive stars");
      if (run == 1) {
        out.tokens.push_back({Token::Kind::Star});
        ++i;
        continue;
      }
      bool starts_component = i == 0 || is_separator(p[i - 1]);
      bool ends_component = i + 2 == n || is_separator(p[i + 2]);
      if (!starts_component || !ends_component) return fail("a double star must be a whole path component");
      if (i + 2 == n) {
        out.tokens.push_back({Token::Kind::Star});
        i += 2;
      } else {
        // Several `**/` in a row mean the same as one.
        if (out.tokens.empty() || out.tokens.back().kind != Token::Kind::AnyDirs)
          out.tokens.push_back({Token::Kind::AnyDirs});
        // Steps over the separator as well as the stars, since the token matches it itself; a
        // following `**` still sees that separator before it.
        i += 3;
      }
      continue;
    }
    if (c == U'?') {
      out.tokens.push_back({Token::Kind::AnyChar});
      ++i;
      continue;
    }
    if (c == U'[') {
      CharSet set;
      std::size_t j = i + 1;
      if (j < n && p[j] == U'!') {
        set.negated = true;
        ++j;
      }
      // A `]` right after `[` or `[!` is a member, so `[]a]` holds `]` and `a`, and `[]` alone is
      // unclosed.
      bool first = true;
      while (true) {
        if (j >= n) return fail("unclosed bracket expression: missing ']'");
        if (!first && p[j] == U']') break;
        first = false;
        char32_t lo = p[j];
        // A `-` just before the closing bracket is a plain member: `[a-]` holds `a` and `-`.
        if (j + 2 < n && p[j + 1] == U'-' && p[j + 2] != U']') {
          set.ranges.emplace_back(lo, p[j + 2]);
          j += 3;
        } else {
          set.ranges.emplace_back(lo, lo);
          ++j;
        }
      }
      out.tokens.push_back({Token::Kind::Set, 0, out.sets.size()});
      out.sets.push_back(std::move(set));
      i = j + 1;
      continue;
    }
    if (is_separator(c)) {
      out.tokens.push_back({Token::Kind::Separator});
    } else {
      out.tokens.push_back({Token::Kind::Literal, c});
    }
    ++i;
  }
  return out;
}

}  // namespace

// A bit-parallel automaton over the tokens of one or more patterns. State s of a pattern is
// "token s comes next"; the state after a pattern's last token accepts. Patterns of a set sit
// side by side, so one pass over the text tests all of them.
class Program {
 public:
  // Numbers the states of the patterns in one run, then fills the masks. Sets are copied, so
  // `patterns` need only live during the call. An empty pattern has a single state that both
  // starts and accepts, so it matches just the empty text.
  explicit Program(const std::vector<const Parsed*>& patterns) {
    std::size_t states = 0;
    for (const Parsed* p : patterns) states += p->tokens.size() + 1;
    // Rounds up to whole words: 64 states need one word, 65 need two.
    words_ = (states + 63) / 64;
    start_.assign(words_, 0);
    accept_.assign(words_, 0);
    star_loops_.assign(words_, 0);
    dir_loops_.assign(words_, 0);
    empty_steps_.assign(words_, 0);
    any_.assign(words_, 0);
    ascii_.assign(128 * words_, 0);

    std::size_t base = 0;
    for (const Parsed* p : patterns) {
      set_bit(start_, base);
      for (std::size_t t = 0; t < p->tokens.size(); ++t) {
        const Token& tok = p->tokens[t];
        std::size_t s = base + t;
        switch (tok.kind) {
          case Token::Kind::Literal:
            // The table has rows for characters below 128 only, so a larger one must go to the
            // list instead of indexing past the end.
            if (tok.c < 128)
              set_bit_ascii(tok.c, s);
            else
              wide_literals_.push_back({s, tok.c});
            break;
          case Token::Kind::Separator:
            set_bit_ascii(U'/', s);
            set_bit_ascii(U'\\', s);
            break;
          case Token::Kind::AnyChar:
            set_bit(any_, s);
            for (char32_t c = 0; c < 128; ++c) set_bit_ascii(c, s);
            break;
          case Token::Kind::Set: {
            const CharSet& set = p->sets[tok.set];
            for (char32_t c = 0; c < 128; ++c)
              if (set.contains(c)) set_bit_ascii(c, s);
            // Kept even when its ranges are all ASCII, since a negated set also matches characters
            // beyond the table.
            sets_.push_back({s, set});
            break;
          }
          // A star has no character move: it stays through the loop mask and leaves through the
          // empty step.
          case Token::Kind::Star:
            set_bit(star_loops_, s);
            set_bit(empty_steps_, s);
            break;
          case Token::Kind::AnyDirs:
            // Skipped when entered, or stays on any character and leaves on a separator. Once
            // it has stayed on a character it can no longer be skipped.
            set_bit(dir_loops_, s);
            set_bit(empty_steps_, s);
            set_bit_ascii(U'/', s);
            set_bit_ascii(U'\\', s);
            break;
        }
      }
      base += p->tokens.size();
      set_bit(accept_, base);
      // Accepting states have no moves and no empty step, so a bit never slides into the next
      // pattern's first state, and further text drops it.
      ++base;
    }
  }

  bool matches(std::string_view text) const {
    if (words_ == 1) return matches_single(text);
    return matches_wide(text);
  }

 private:
  struct WideLiteral {
    std::size_t state;
    char32_t c;
  };
  struct StateSet {
    std::size_t state;
    CharSet set;
  };

  static void set_bit(std::vector<std::uint64_t>& v, std::size_t bit) { v[bit / 64] |= std::uint64_t{1} << (bit % 64); }
  void set_bit_ascii(char32_t c, std::size_t bit) { ascii_[c * words_ + bit / 64] |= std::uint64_t{1} << (bit % 64); }

  // The states that move on a character outside ASCII, into `out` (words_ entries).
  void wide_moves(char32_t c, std::uint64_t* out) const {
    std::copy(any_.begin(), any_.end(), out);
    for (const auto& w : wide_literals_)
      if (w.c == c) out[w.state / 64] |= std::uint64_t{1} << (w.state % 64);
    for (const auto& s : sets_)
      if (s.set.contains(c)) out[s.state / 64] |= std::uint64_t{1} << (s.state % 64);
  }

  bool matches_single(std::string_view text) const {
    const std::uint64_t star_loops = star_loops_[0], dir_loops = dir_loops_[0], empty = empty_steps_[0];
    auto close = [empty](std::uint64_t x) {
      for (;;) {
        std::uint64_t y = x | ((x & empty) << 1);
        if (y == x) return x;
        x = y;
      }
    };
    std::uint64_t cur = close(start_[0]);
    std::size_t pos = 0;
    while (pos < text.size()) {
      auto b = static_cast<unsigned char>(text[pos]);
      std::uint64_t moves;
      if (b < 0x80) {
        moves = ascii_[b];
        ++pos;
      } else {
        wide_moves(next_char(text, pos), &moves);
      }
      cur = close(((cur & moves) << 1) | (cur & star_loops)) | (cur & dir_loops);
      if (cur == 0) return false;
    }
    return (cur & accept_[0]) != 0;
  }

  bool matches_wide(std::string_view text) const {
    const std::size_t k = words_;
    std::vector<std::uint64_t> cur(start_), next(k), wide(k), kept_dirs(k);
    auto close = [&](std::vector<std::uint64_t>& x) {
      for (;;) {
        bool changed = false;
        std::uint64_t carry = 0;
        for (std::size_t w = 0; w < k; ++w) {
          std::uint64_t e = x[w] & empty_steps_[w];
          std::uint64_t add = (e << 1) | carry;
          // Bit 63 of a word steps into bit 0 of the next, so the bit that the shift loses is
          // carried over.
          carry = e >> 63;
          if ((x[w] | add) != x[w]) {
            x[w] |= add;
            changed = true;
          }
        }
        if (!changed) return;
      }
    };
    close(cur);
    std::size_t pos = 0;
    while (pos < text.size()) {
      auto b = static_cast<unsigned char>(text[pos]);
      const std::uint64_t* moves;
      if (b < 0x80) {
        moves = &ascii_[b * k];
        ++pos;
      } else {
        wide_moves(next_char(text, pos), wide.data());
        moves = wide.data();
      }
      std::uint64_t carry = 0, any = 0;
      for (std::size_t w = 0; w < k; ++w) {
        std::uint64_t m = cur[w] & moves[w];
        next[w] = (m << 1) | carry | (cur[w] & star_loops_[w]);
        carry = m >> 63;
        kept_dirs[w] = cur[w] & dir_loops_[w];
        any |= next[w] | kept_dirs[w];
      }
      // Testing before closing is enough, since closing an empty set adds nothing.
      if (any == 0) return false;
      close(next);
      for (std::size_t w = 0; w < k; ++w) next[w] |= kept_dirs[w];
      cur.swap(next);
    }
    for (std::size_t w = 0; w < k; ++w)
      if (cur[w] & accept_[w]) return true;
    return false;
  }

  std::size_t words_ = 0;
  // In these masks bit s stands for state s: the two loop masks mark states that can stay on a
  // character, and `empty_steps_` those that reach s + 1 without one.
  std::vector<std::uint64_t> start_, accept_, star_loops_, dir_loops_, empty_steps_, any_;
  std::vector<std::uint64_t> ascii_;  // 128 rows of words_: the states that move on each ASCII character
  std::vector<WideLiteral> wide_literals_;
  std::vector<StateSet> sets_;
};

// `program_` is built from `parsed_`, so `parsed_` must stay declared before it: members are
// initialised in declaration order.
Glob::Glob(std::string pattern, std::shared_ptr<const Parsed> parsed)
    : pattern_(std::move(pattern)),
      parsed_(std::move(parsed)),
      program_(std::make_shared<const Program>(std::vector<const Parsed*>{parsed_.get()})) {}

Result<Glob> Glob::compile(std::string_view pattern) {
  auto parsed = parse(pattern);
  if (!parsed) return fail(parsed.error());
  return Glob(std::string(pattern), std::make_shared<const Parsed>(std::move(*parsed)));
}

bool Glob::matches(std::string_view path) const { return program_->matches(path); }

GlobSet::GlobSet() = default;

// With no globs `program_` stays null, which `matches` reads as no match. Otherwise the raw
// pointers borrow from `globs` while the program is built.
GlobSet::GlobSet(const std::vector<Glob>& globs) : count_(globs.size()) {
  if (globs.empty()) return;
  std::vector<const Parsed*> views;
  for (const Glob& g : globs) views.push_back(g.parsed_.get());
  program_ = std::make_shared<const Program>(views);
}

bool GlobSet::matches(std::string_view path) const { return program_ && program_->matches(path); }

GlobSet compile_skipping_invalid(const std::vector<std::string>& patterns) {
  std::vector<Glob> globs;
  for (const auto& p : patterns)
    if (auto g = Glob::compile(p)) globs.push_back(std::move(*g));
  return GlobSet(globs);
}

tl::expected<GlobSet, PatternError> compile_all(const std::vector<std::string>& patterns) {
  std::vector<Glob> globs;
  for (const auto& p : patterns) {
    auto g = Glob::compile(p);
    if (!g) return tl::unexpected(PatternError{p, g.error()});
    globs.push_back(std::move(*g));
  }
  return GlobSet(globs);
}

// Compiles on each call, so a pattern tested against many paths is cheaper held as a `Glob`.
bool glob_match(std::string_view pattern, std::string_view path) {
  auto g = Glob::compile(pattern);
  return g && g->matches(path);
}

}  // namespace orbin::glob
