#pragma once
// What every match of a regular expression holds, from RE2's prefilter (FilteredRE2): literal
// atoms, case-folded rune by rune as RE2 folds them (only U+017F and U+212A fold into ASCII,
// to s and k), and which sets of them a match may hold. A match holds every atom of one of
// the prefilter's alternatives, so a text without them cannot match.
#include <re2/filtered_re2.h>
#include <re2/re2.h>

#include <string>
#include <vector>

namespace orbin {

class Prefilter {
 public:
  // Atoms as short as one byte are kept: even one byte outside ASCII tells texts apart.
  Prefilter(const std::string& expression, const re2::RE2::Options& options);

  // Empty when a match need hold nothing (or the expression does not compile).
  const std::vector<std::string>& atoms() const { return atoms_; }
  // Whether a text holding just the atoms `present` (indices into atoms()) may match.
  bool admits(const std::vector<int>& present) const;
  // The longest ASCII stretch of the atoms that every match holds; empty when there is none.
  std::string required_ascii() const;

 private:
  re2::FilteredRE2 filter_;
  std::vector<std::string> atoms_;
};

}  // namespace orbin
