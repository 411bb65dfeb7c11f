/*
 * Compiles one expression into literal atoms, then finds a required stretch by asking the filter
 * what it still admits with each atom withheld.
 */
#include "search/prefilter.hpp"

namespace orbin {

Prefilter::Prefilter(const std::string& expression, const re2::RE2::Options& options) : filter_(1) {
  int id = 0;
  if (filter_.Add(expression, options, &id) == re2::RE2::NoError) filter_.Compile(&atoms_);
}

bool Prefilter::admits(const std::vector<int>& present) const {
  std::vector<int> potentials;
  filter_.AllPotentials(present, &potentials);
  // Only one expression is ever added, so the list holds its id or nothing.
  return !potentials.empty();
}

std::string Prefilter::required_ascii() const {
  std::string best;
  std::vector<int> others;
  for (std::size_t i = 0; i < atoms_.size(); ++i) {
    // An atom is held by every match when the prefilter admits nothing without it.
    others.clear();
    for (std::size_t j = 0; j < atoms_.size(); ++j)
      if (j != i) others.push_back(static_cast<int>(j));
    if (admits(others)) continue;
    const std::string& atom = atoms_[i];
    for (std::size_t at = 0; at < atom.size();) {
      std::size_t end = at;
      while (end < atom.size() && static_cast<unsigned char>(atom[end]) < 0x80) ++end;
      // A tie keeps the earlier stretch: "caféine" gives "caf", then an empty one between the two
      // bytes of é, then "ine", which is no longer.
      if (end - at > best.size()) best = atom.substr(at, end - at);
      at = end + 1;
    }
  }
  return best;
}

}  // namespace orbin
