// Output events into the real window when the program outruns the page: the shell's test build
// on an X server of the test's own, a page that stalls on purpose, a program that writes 200 MB,
// and the memory of the shell and of its web process watched from outside.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "support/build_paths.hpp"
#include "support/window_shell_support.hpp"

namespace orbin {
namespace {

namespace fs = std::filesystem;
using testing::PrivateDisplay;
using testing::ShellRun;

constexpr auto kLoadWait = std::chrono::seconds(120);
constexpr long kMiB = 1024 * 1024;

// The address sanitizer keeps freed memory aside (256 MiB unless told otherwise) before reusing
// it, which the resident size would count as growth; a small quarantine keeps the bound telling.
std::vector<std::pair<std::string, std::string>> measurable_memory() {
#if defined(__SANITIZE_ADDRESS__)
  const char* options = std::getenv("ASAN_OPTIONS");
  return {{"ASAN_OPTIONS", std::string(options ? options : "") + ":quarantine_size_mb=8"}};
#else
  return {};
#endif
}

std::string query_value(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '/')
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

// A field of /proc/PID/status in bytes ("VmRSS", "VmHWM"); -1 when it cannot be read.
long status_bytes(pid_t pid, const std::string& field) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1) * 1024;
  return -1;
}

// The shell's web-content process: the one child of it by that name.
pid_t web_process_of(pid_t shell) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process can end while its stat is read; a stream's getline answers that as a failed
    // read, where a buffer iterator would throw it.
    std::ifstream stat(entry.path() / "stat");
    std::string text;
    std::getline(stat, text);
    auto close = text.rfind(')');
    if (close == std::string::npos || text.find("(WebKitWebProces") == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == shell) return static_cast<pid_t>(std::stol(name));
  }
  return 0;
}

// How far each process's resident memory rises above where it stood when this was made.
class MemoryWatch {
 public:
  explicit MemoryWatch(std::vector<pid_t> pids) : pids_(std::move(pids)) {
    for (pid_t pid : pids_) {
      // Resets the high-water mark, so that it shows the peak from here on.
      std::ofstream(fmt::format("/proc/{}/clear_refs", pid)) << "5";
      base_.push_back(status_bytes(pid, "VmRSS"));
    }
  }
  long growth(std::size_t i) const { return status_bytes(pids_[i], "VmHWM") - base_[i]; }

 private:
  std::vector<pid_t> pids_;
  std::vector<long> base_;
};

// The writer's log: the time and its bytes written after each block, and its CRC at the end.
struct WriterLog {
  std::vector<std::pair<long long, long long>> progress;  // (ms since the epoch, bytes)
  long long crc = -1;

  static WriterLog read(const fs::path& path) {
    WriterLog log;
    std::ifstream in(path);
    for (std::string first, second; in >> first >> second;) {
      if (first == "crc32")
        log.crc = std::stoll(second);
      else
        log.progress.emplace_back(std::stoll(first), std::stoll(second));
    }
    return log;
  }
  // Bytes written by `ms`.
  long long written_by(long long ms) const {
    long long bytes = 0;
    for (auto [at, total] : progress)
      if (at <= ms) bytes = total;
    return bytes;
  }
  // The longest the writer waited for one block to be taken.
  long long longest_wait() const {
    long long longest = 0;
    for (std::size_t i = 1; i < progress.size(); ++i)
      longest = std::max(longest, progress[i].first - progress[i - 1].first);
    return longest;
  }
};

// A page that stops taking output for a few seconds holds a program that writes 200 MB back
// (its writes block instead of its output queueing in the editor), the memory of the shell and
// of the web process stays bounded, and once the page takes output again every byte arrives, in
// order. The same for a terminal and for a task.
TEST(ShellWindowEvents, AStalledPageHoldsBackAFloodingProgramAndLosesNothing) {
  constexpr long long kTotal = 200'000'000;
  constexpr long long kStallMs = 4000;
  PrivateDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  for (const char* source : {"terminal", "task"}) {
    SCOPED_TRACE(source);
    testing::TempDir data;
    fs::path log_path = data.path() / "writer.log";
    std::string script = fmt::format("exec python3 '{}/tests/shell/flood_writer.py' {} '{}'", build_paths::source_dir,
                                     kTotal, log_path.string());
    ShellRun run(display, data, build_paths::fixture_shell,
                 {fmt::format("fixture/flood.html?source={}&stall={}&wait=1500&script={}", source, kStallMs,
                              query_value(script))},
                 measurable_memory());
    ASSERT_EQ(run.wait_for("flood-ready", 1, kLoadWait).size(), 1u) << run.log();
    pid_t web = web_process_of(run.pid());
    ASSERT_GT(web, 0);
    MemoryWatch memory({run.pid(), web});

    auto reports = run.wait_for("flood", 1, std::chrono::minutes(5));
    ASSERT_EQ(reports.size(), 1u) << run.log();
    const Json& r = reports[0];
    ASSERT_FALSE(r.contains("error")) << r.dump();
    WriterLog writer = WriterLog::read(log_path);

    // Every byte, in order, and the end after it.
    EXPECT_EQ(r["chars"], kTotal);
    EXPECT_EQ(r["crc"], writer.crc);
    EXPECT_EQ(r["ids"], Json::array({r["id"]}));
    EXPECT_EQ(r["exitId"], r["id"]);
    EXPECT_EQ(r["exitCode"], 0);
    EXPECT_EQ(r["otherStream"], 0);

    // Held back while the page stalled: the writer got no further than a few budgets' worth
    // (unchecked it writes all 200 MB in about a second), and one of its writes waited through
    // most of the stall.
    ASSERT_TRUE(r["stallFrom"].is_number()) << r.dump();
    long long stall_end = r["stallTo"].get<long long>();
    EXPECT_GE(stall_end - r["stallFrom"].get<long long>(), kStallMs);
    EXPECT_LT(writer.written_by(stall_end), 32 * kMiB);
    EXPECT_GE(writer.longest_wait(), kStallMs / 2);

    long shell_growth = memory.growth(0);
    long web_growth = memory.growth(1);
    EXPECT_LT(shell_growth, 64 * kMiB) << "shell grew by " << shell_growth / kMiB << " MiB";
    EXPECT_LT(web_growth, 192 * kMiB) << "web process grew by " << web_growth / kMiB << " MiB";
    std::fprintf(stderr, "%s: %lld events; grew by shell %ld MiB, web %ld MiB; writer waited up to %lld ms\n", source,
                 r["events"].get<long long>(), shell_growth / kMiB, web_growth / kMiB, writer.longest_wait());
  }
}

// Ctrl+C typed into a terminal that `yes` floods ends it quickly: the interrupt is not queued
// behind the output, and what is still on its way to the page is little.
TEST(ShellWindowEvents, CtrlCEndsAFloodingProgramWithin200Ms) {
  PrivateDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  testing::TempDir data;
  ShellRun run(display, data, build_paths::fixture_shell, {"fixture/interrupt.html?after=4000000"});
  auto reports = run.wait_for("interrupt", 1, std::chrono::minutes(2));
  ASSERT_EQ(reports.size(), 1u) << run.log();
  const Json& r = reports[0];
  ASSERT_EQ(r["interrupted"], true) << r.dump();
  // The interrupt killed `yes` (a failure flag), measured from the write to the exit event.
  EXPECT_EQ(r["exitCode"], 1);
  EXPECT_LT(r["exitMs"].get<double>(), 200.0) << r.dump();
  std::fprintf(stderr, "Ctrl+C: answered in %.1f ms, terminal-exit after %.1f ms, %.0f characters after it\n",
               r["writeMs"].get<double>(), r["exitMs"].get<double>(), r["charsAfter"].get<double>());
}

}  // namespace
}  // namespace orbin
