#pragma once
// Benchmark support for a git command of ours against raw git: the run's folder, whose own
// git configuration every git of the run reads, git run for the set-up and timed as a peer
// through the same process layer, and the figures printed side by side.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "figures.hpp"
#include "git/runner.hpp"
#include "platform/fd.hpp"
#include "platform/process.hpp"

namespace orbin::bench {

[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// "--pairs N" of the command line, else `fallback`.
inline int pairs_argument(int argc, char** argv, int fallback) {
  for (int i = 1; i + 1 < argc; i += 2)
    if (std::string(argv[i]) == "--pairs") return std::max(1, std::atoi(argv[i + 1]));
  return fallback;
}

// A new temporary folder named after `name` whose file "gitconfig" (`gitconfig`) is the only
// configuration of every git started afterwards; the machine is printed.
inline std::filesystem::path git_bench_folder(const std::string& name, const std::string& gitconfig) {
  std::string pattern = (std::filesystem::temp_directory_path() / (name + "-XXXXXX")).string();
  const std::filesystem::path root = ::mkdtemp(pattern.data());
  std::ofstream(root / "gitconfig") << gitconfig;
  // Set before any child starts: children copy the environment of the first start.
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  ::setenv("GIT_CONFIG_GLOBAL", (root / "gitconfig").c_str(), 1);
  std::printf("machine: %s, %ld cores; %s\n",
              first_line_of("grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //'").c_str(),
              sysconf(_SC_NPROCESSORS_ONLN), first_line_of("git --version").c_str());
  return root;
}

// git for the set-up, fed `input`; any failure ends the benchmark.
inline platform::Captured run_git_or_die(const std::string& dir, std::vector<std::string> args,
                                         const std::string& input = {}) {
  auto spec = git::git_command();
  spec.cwd = dir;
  spec.args = std::move(args);
  if (!input.empty()) spec.stdin_mode = platform::Stdio::Pipe;
  auto spawned = platform::spawn(spec);
  if (!spawned) die("set-up failed: " + spawned.error());
  if (!input.empty()) {
    if (auto written = platform::write_all(spawned->stdin_pipe.get(), input); !written)
      die("set-up failed: " + written.error());
    spawned->stdin_pipe.reset();
  }
  auto out = platform::capture(*spawned);
  if (!out || out->status->code != 0) die("set-up failed: " + (out ? out->err : out.error()));
  return std::move(*out);
}

// Raw git in `dir` with `args` and the variables `env` only (not ours), read to its end
// through a pipe as a reader of its output would: the milliseconds, and the bytes it wrote.
inline double timed_git(const std::string& dir, std::vector<std::string> args,
                        std::vector<std::pair<std::string, std::string>> env, std::size_t& bytes) {
  auto spec = git::git_command();
  spec.cwd = dir;
  spec.env = std::move(env);
  spec.args = std::move(args);
  const auto start = std::chrono::steady_clock::now();
  auto spawned = platform::spawn(spec);
  if (!spawned) die("git: " + spawned.error());
  auto out = platform::capture(*spawned);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (!out || out->status->code != 0) die("git " + spec.args.front() + " failed");
  bytes = out->out.size();
  return ms;
}

inline std::size_t occurrences(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

struct Side {
  std::string name;
  std::vector<double> ms;
};

// Each side's median, then the first side's ratio to the second against `goal` and to the
// third beside it, with the load.
inline void print_sides(const std::vector<Side>& sides, double goal) {
  std::printf("%-40s %10s\n", "side", "median ms");
  for (const auto& side : sides) std::printf("%-40s %10.1f\n", side.name.c_str(), median(side.ms));
  const double ratio = median_ratio(sides[0].ms, sides[1].ms);
  std::printf("%s / %s: %.2f (goal <= %.1f: %s); / %s: %.2f; load average %s\n", sides[0].name.c_str(),
              sides[1].name.c_str(), ratio, goal, ratio <= goal ? "met" : "MISSED", sides[2].name.c_str(),
              median_ratio(sides[0].ms, sides[2].ms), load_average().c_str());
}

}  // namespace orbin::bench
