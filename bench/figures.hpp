#pragma once
// Benchmark support: the median of a side's figures and the machine's state printed beside
// them.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace orbin::bench {

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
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
