#pragma once
// Benchmark support: the median of a side's figures and the machine's state printed beside
// them.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace orbin::bench {

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Paired turns: each turn runs every side one right after the other, a different one first each
// turn, so that load from elsewhere falls on all of them alike; turn 0 warms up and is dropped.
// Answers each side's times (milliseconds), one per turn.
inline std::vector<std::vector<double>> paired_turns(int pairs, const std::vector<std::function<double()>>& sides) {
  std::vector<std::vector<double>> times(sides.size());
  std::vector<double> turn_times(sides.size());
  for (int turn = 0; turn <= pairs; ++turn) {
    for (std::size_t k = 0; k < sides.size(); ++k) {
      const std::size_t side = (static_cast<std::size_t>(turn) + k) % sides.size();
      turn_times[side] = sides[side]();
    }
    if (turn == 0) continue;
    for (std::size_t side = 0; side < sides.size(); ++side) times[side].push_back(turn_times[side]);
  }
  return times;
}

// The median of the turns' ratios of one side's times to another's.
inline double median_ratio(const std::vector<double>& side, const std::vector<double>& peer) {
  std::vector<double> ratios;
  for (std::size_t i = 0; i < side.size() && i < peer.size(); ++i) ratios.push_back(side[i] / peer[i]);
  return median(ratios);
}

// The first line a shell command prints, without its line end.
inline std::string first_line_of(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[512];
    if (std::fgets(buf, sizeof buf, p)) out = buf;
    ::pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

inline std::string load_average() { return first_line_of("cut -d' ' -f1-3 /proc/loadavg"); }

}  // namespace orbin::bench
