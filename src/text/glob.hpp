#pragma once
// Shell-style globs over path texts, compiled once and matched many times.
//
// The dialect: `?` is any one character and `*` any run of characters, separators included;
// `**` stands only as a whole component, and `**/` matches zero or more leading components
// with their separators while a final `**` matches the rest; `[...]` and `[!...]` hold single
// characters and inclusive ranges, the first member may be `]`; `/` and `\` in a pattern match
// either separator; no escape character; case-sensitive. Characters are Unicode scalar values;
// an ill-formed sequence counts as one U+FFFD, as in lossy decoding.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace orbin::glob {

class Program;
struct Parsed;

// One compiled pattern.
class Glob {
 public:
  // Fails with the reason when the pattern is malformed: an unclosed bracket, three or more
  // stars in a row, or a double star sharing its component with other characters.
  static Result<Glob> compile(std::string_view pattern);

  // Whether the pattern matches the whole of `path`.
  bool matches(std::string_view path) const;
  const std::string& pattern() const { return pattern_; }

 private:
  friend class GlobSet;
  Glob(std::string pattern, std::shared_ptr<const Parsed> parsed);
  std::string pattern_;
  std::shared_ptr<const Parsed> parsed_;
  std::shared_ptr<const Program> program_;
};

// Several compiled patterns matched together: a path matches when any pattern matches it.
// An empty set matches nothing.
class GlobSet {
 public:
  GlobSet();
  explicit GlobSet(const std::vector<Glob>& globs);

  bool matches(std::string_view path) const;
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }

 private:
  std::size_t count_ = 0;
  std::shared_ptr<const Program> program_;
};

// Compiles every pattern, leaving out those that do not compile.
GlobSet compile_skipping_invalid(const std::vector<std::string>& patterns);

// The first pattern that did not compile, with the reason.
struct PatternError {
  std::string pattern;
  std::string message;
};

// Compiles every pattern in order and stops at the first that does not compile.
tl::expected<GlobSet, PatternError> compile_all(const std::vector<std::string>& patterns);

// Tests `path` against `pattern`; a pattern that does not compile matches nothing.
bool glob_match(std::string_view pattern, std::string_view path);

}  // namespace orbin::glob
