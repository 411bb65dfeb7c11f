// Streaming-terminal throughput in this process: programs write into a terminal session whose
// events go to a sink that writes each one as the bridge to a page does, against a
// bare loop reading 8 KiB at a time from a pty running the same program (the limit). The goal:
// every run keeps at least 80% of the bare loop's MB/s, for `yes` and one long line in raw
// mode and for `seq` cooked.
//
//   terminal_bench [--runs N] [--turns N] [--mb N] [--only NAME]
//
// A run is N pairs of turns, one of each side, the two going first in turn; its ratio is the
// median of the pairs' ratios. A program's pace through a pty here swings by a factor of three
// or more within seconds, with the host's own load (the steal time printed beside the figures:
// the share of the machine's time the host took back), so only the two turns of a pair, taken
// one right after the other, meet the same machine; the MB/s shown are each side's median.
//
// The reads of each side are counted too (the session's are its "terminal-data" events): the
// fewer the pieces a program's output comes in, the less each side pays for it. So is the
// processor time of this process on each side (the program's own is not in it), which moves
// far less with the machine's load than the MB/s do.
//
// Then `yes` runs for 5 s into a sink that lags: the reader waits on the sink, so the process
// grows by little (reported, no goal).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/pty.hpp"
#include "shell/event_message.hpp"
#include "terminal/streaming_store.hpp"

using orbin::terminal::StreamingTerminalStore;
using orbin::terminal::TerminalSpawnOptions;

namespace {

using namespace orbin;
using Clock = std::chrono::steady_clock;

constexpr double kGoal = 0.8;

struct Program {
  std::string name;
  std::string script;
};

// Raw mode: no CR is added before each LF and the reads come in KiB rather than tens of bytes.
// Each program gives one turn's output: `megabytes` is a run's output of each side.
std::vector<Program> programs(long long megabytes, int turns) {
  const long long bytes = megabytes * 1000 * 1000 / turns;
  return {{"yes, raw", "stty raw -echo; yes | head -c " + std::to_string(bytes)},
          {"one line, raw", "stty raw -echo; head -c " + std::to_string(bytes / 2) + " /dev/zero | tr '\\0' x"},
          {"seq, cooked", "seq 1 " + std::to_string(5000000 / turns)}};
}

// Writes each event as the bridge to a page does (the work of the emitting thread in the
// editor) and counts the output's bytes.
class CountingSink : public EventSink {
 public:
  explicit CountingSink(std::chrono::microseconds lag = {}) : lag_(lag) {}
  void emit(std::string_view event, const Json& payload) override {
    (void)shell::write_event_message(event, payload);
    if (event == "terminal-data") {
      bytes_ += payload["data"].get_ref<const std::string&>().size();
      ++reads_;
    }
    if (lag_.count() > 0) std::this_thread::sleep_for(lag_);
    if (event == "terminal-exit") {
      std::lock_guard lock(mutex_);
      ended_ = true;
      cv_.notify_all();
    }
  }
  void wait_for_exit() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return ended_; });
    ended_ = false;
  }
  long long take_bytes() { return std::exchange(bytes_, 0); }
  long long take_reads() { return std::exchange(reads_, 0); }

 private:
  std::chrono::microseconds lag_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool ended_ = false;
  // Written and read on the session's reader thread only.
  long long bytes_ = 0;
  long long reads_ = 0;
};

double process_cpu_ms() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string key;
  long value = 0;
  while (status >> key) {
    if (key == "VmRSS:") {
      status >> value;
      return value;
    }
    status.ignore(1 << 12, '\n');
  }
  return 0;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// The machine's processor time as /proc/stat counts it: all of it, and what the host took back
// (steal), in ticks.
struct MachineTime {
  long long total = 0;
  long long steal = 0;
};

MachineTime machine_time() {
  std::ifstream in("/proc/stat");
  std::string cpu;
  in >> cpu;
  MachineTime t;
  // user nice system idle iowait irq softirq steal
  for (int field = 0; field < 8; ++field) {
    long long ticks = 0;
    in >> ticks;
    t.total += ticks;
    if (field == 7) t.steal = ticks;
  }
  return t;
}

double steal_percent(const MachineTime& from, const MachineTime& to) {
  long long total = to.total - from.total;
  return total > 0 ? 100.0 * static_cast<double>(to.steal - from.steal) / static_cast<double>(total) : 0;
}

struct Run {
  long long bytes = 0;
  long long reads = 0;
  double seconds = 0;
  double cpu_ms = 0;
  double mb_per_s() const { return seconds > 0 ? static_cast<double>(bytes) / seconds / 1e6 : 0; }
};

// A plain blocking read loop on the pty's master.
Run bare_loop(const std::string& script) {
  Run run;
  auto pty = platform::Pty::open({24, 80});
  if (!pty) return run;
  const int master = pty->master_fd();
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) & ~O_NONBLOCK);
  platform::SpawnSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", script};
  auto start = Clock::now();
  const double cpu_start = process_cpu_ms();
  auto child = platform::spawn_on_pty(*pty, spec);
  if (!child) return run;
  std::vector<char> buffer(8192);
  for (ssize_t n; (n = ::read(master, buffer.data(), buffer.size())) > 0; ++run.reads) run.bytes += n;
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  run.cpu_ms = process_cpu_ms() - cpu_start;
  (void)(*child)->wait();
  return run;
}

Run session(StreamingTerminalStore& store, CountingSink& sink, const std::string& script) {
  Run run;
  TerminalSpawnOptions options;
  options.shell = "/bin/sh";
  options.args = std::vector<std::string>{"-c", script};
  auto start = Clock::now();
  const double cpu_start = process_cpu_ms();
  if (!store.spawn(sink, options)) return run;
  sink.wait_for_exit();
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  run.cpu_ms = process_cpu_ms() - cpu_start;
  run.bytes = sink.take_bytes();
  run.reads = sink.take_reads();
  return run;
}

// The turns' bytes, reads and processor time together.
Run total(const std::vector<Run>& turns) {
  Run all;
  for (const Run& r : turns) {
    all.bytes += r.bytes;
    all.reads += r.reads;
    all.seconds += r.seconds;
    all.cpu_ms += r.cpu_ms;
  }
  return all;
}

double median(std::vector<double> figures) {
  std::sort(figures.begin(), figures.end());
  return figures.empty() ? 0 : figures[figures.size() / 2];
}

double median_mb_per_s(const std::vector<Run>& turns) {
  std::vector<double> figures;
  for (const Run& r : turns) figures.push_back(r.mb_per_s());
  return median(figures);
}

void slow_consumer_memory() {
  auto store = std::make_shared<StreamingTerminalStore>();
  CountingSink sink(std::chrono::microseconds(200));
  long before = resident_kib();
  TerminalSpawnOptions options;
  options.shell = "/bin/sh";
  options.args = std::vector<std::string>{"-c", "stty raw -echo; exec yes"};
  auto id = store->spawn(sink, options);
  if (!id) return;
  std::this_thread::sleep_for(std::chrono::seconds(5));
  long grown = resident_kib() - before;
  (void)store->kill(*id);
  sink.wait_for_exit();
  std::printf("`yes` for 5 s into a sink that lags 200 us an event: %.1f MB taken, the process grew %ld KiB\n",
              static_cast<double>(sink.take_bytes()) / 1e6, grown);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 3;
  int turns = 9;
  long long megabytes = 200;
  std::string only;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--runs") runs = std::max(1, std::stoi(argv[i + 1]));
    if (a == "--turns") turns = std::max(1, std::stoi(argv[i + 1]));
    if (a == "--mb") megabytes = std::max(1LL, std::stoll(argv[i + 1]));
    if (a == "--only") only = argv[i + 1];
  }
  std::printf("%ld CPUs, load average %s at the start; MB = 10^6 bytes; %d pairs of turns a run\n",
              sysconf(_SC_NPROCESSORS_ONLN), load_average().c_str(), turns);
  std::printf("goal: the session keeps at least %.2f of the bare loop's MB/s in every run\n", kGoal);
  std::printf("  %-15s %4s %11s %10s %12s %6s %10s %10s %11s %11s %6s\n", "program", "run", "bytes", "bare MB/s",
              "session MB/s", "ratio", "bare reads", "events", "bare cpu ms", "sess cpu ms", "steal");
  auto store = std::make_shared<StreamingTerminalStore>();
  CountingSink sink;
  bool all_met = true;
  for (const auto& program : programs(megabytes, turns)) {
    if (program.name.find(only) == std::string::npos) continue;
    bool met = true;
    double lowest = 1e9;
    for (int r = 1; r <= runs; ++r) {
      std::vector<Run> bare_turns, our_turns;
      std::vector<double> ratios;
      bool same_bytes = true;
      const MachineTime machine_before = machine_time();
      for (int turn = 0; turn < turns; ++turn) {
        // Each side goes first in turn.
        if (turn % 2) our_turns.push_back(session(*store, sink, program.script));
        bare_turns.push_back(bare_loop(program.script));
        if (turn % 2 == 0) our_turns.push_back(session(*store, sink, program.script));
        const Run& ours = our_turns.back();
        const Run& bare = bare_turns.back();
        if (ours.bytes != bare.bytes) {
          std::printf("  %-15s %4d the session saw %lld bytes, the bare loop %lld\n", program.name.c_str(), r,
                      ours.bytes, bare.bytes);
          same_bytes = false;
        }
        if (bare.mb_per_s() > 0) ratios.push_back(ours.mb_per_s() / bare.mb_per_s());
      }
      const double steal = steal_percent(machine_before, machine_time());
      Run bare = total(bare_turns), ours = total(our_turns);
      double ratio = same_bytes ? median(ratios) : 0;
      lowest = std::min(lowest, ratio);
      met = met && ratio >= kGoal;
      std::printf("  %-15s %4d %11lld %10.1f %12.1f %6.2f %10lld %10lld %11.0f %11.0f %5.1f%%\n", program.name.c_str(),
                  r, bare.bytes, median_mb_per_s(bare_turns), median_mb_per_s(our_turns), ratio, bare.reads, ours.reads,
                  bare.cpu_ms, ours.cpu_ms, steal);
    }
    std::printf("  %-15s lowest ratio %.3f (goal %.2f in every run: %s)\n", program.name.c_str(), lowest, kGoal,
                met ? "met" : "MISSED");
    all_met = all_met && met;
  }
  if (only.empty()) slow_consumer_memory();
  std::printf("load average %s at the end; goal %s\n", load_average().c_str(), all_met ? "met" : "MISSED");
  return 0;
}
