// Search, walk and word-index timings side by side with ripgrep and fd, on corpora made from a
// fixed seed by search_corpus (bench/run makes them): WORK/small (about 10,000 small files),
// WORK/large (16 large files) and WORK/mix (about 1 GiB of files of every size).
//
//   search_compare WORK [--rounds N] [--index-only | --search-only] [--answers FILE]
//
// Our side is timed twice: in this process through the real dispatcher, from the call to the
// answer text (serialisation included), and as a whole orbin-invoke process. The peers run as
// processes. Every process writes into a pipe that this process drains, as a reader of the
// answer would. All use every core. Each figure is the median of N rounds after a warm-up
// round, the three sides taking turns within a round so that load from elsewhere falls on
// all of them alike. --answers writes every word-index query and its answer, one per line, to
// compare two builds' results.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "command_answer.hpp"
#include "commands/index.hpp"
#include "core/dispatch.hpp"
#include "figures.hpp"
#include "index/words.hpp"
#include "platform/walker.hpp"

namespace {

using namespace orbin;
using Clock = std::chrono::steady_clock;

using bench::first_line_of;
using bench::load_average;
using bench::median;
using bench::TextRoute;

struct Harness {
  RecordingEventSink events;
  ManagedState state;
  TaskPool tasks{4};
  AppHandle app{events, state, tasks};
  Dispatcher dispatcher{command_registry(), app};
  Harness() { state.manage(std::make_shared<IndexStore>()); }

  // Milliseconds from the call to its answer; the answer text in `answer`.
  double call(const std::string& name, const Json& args, std::string& answer) {
    auto start = Clock::now();
    CommandCall c{name, args, "main", Reply(std::make_unique<TextRoute>(answer))};
    dispatcher.dispatch(c);
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  }
};

struct ProcessRun {
  double ms = 0;
  std::size_t output_bytes = 0, output_lines = 0;
  long peak_rss_kib = 0;
};

// A child's peak RSS counts the memory of the process that forked it (the kernel keeps the
// high-water mark across exec), and this one holds large answers: so children are started by
// a fresh copy of this program (`--spawn ARGV...`), which times its own child and reports
// "milliseconds peak_kib" on its standard error. It starts the child with posix_spawn, which
// shares its memory until the exec: a fork would first copy the page tables of everything this
// program maps, up to a millisecond that the child's time would carry.
int spawn_and_report(char** argv) {
  auto start = Clock::now();
  // The child's messages go to a file of its own with no name, never read.
  int discarded = ::open("/tmp", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  if (discarded >= 0) ::posix_spawn_file_actions_adddup2(&actions, discarded, 2);
  pid_t pid = 0;
  int failed = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv, environ);
  ::posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  struct rusage usage {};
  if (failed == 0) ::wait4(pid, &status, 0, &usage);
  if (discarded >= 0) ::close(discarded);
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  std::fprintf(stderr, "%f %ld\n", ms, usage.ru_maxrss);
  return failed == 0 ? 0 : 127;
}

// Runs `argv` with its output drained through a pipe.
ProcessRun run_process(const std::vector<std::string>& argv) {
  ProcessRun run;
  int out[2], report[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(report, O_CLOEXEC) != 0) return run;
  static const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  pid_t pid = fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(report[1], 2);
    std::vector<char*> args{const_cast<char*>(self.c_str()), const_cast<char*>("--spawn")};
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    _exit(127);
  }
  ::close(out[1]);
  ::close(report[1]);
  static char buf[1 << 16];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) {
    run.output_bytes += static_cast<std::size_t>(n);
    run.output_lines += static_cast<std::size_t>(std::count(buf, buf + n, '\n'));
  }
  ::close(out[0]);
  char line[128] = {};
  ssize_t n = ::read(report[0], line, sizeof line - 1);
  ::close(report[0]);
  ::waitpid(pid, nullptr, 0);
  if (n > 0) std::sscanf(line, "%lf %ld", &run.ms, &run.peak_rss_kib);
  return run;
}

std::string program_beside_this_one(const std::string& name) {
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / name).string();
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

void print_machine(const std::string& work) {
  std::cout << "machine: " << first_line_of("grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //'") << ", "
            << sysconf(_SC_NPROCESSORS_ONLN) << " cores, " << first_line_of("free -g | awk '/Mem:/ {print $2}'")
            << " GiB memory; load average " << first_line_of("cut -d' ' -f1-3 /proc/loadavg") << "\n";
  std::cout << "kernel: " << first_line_of("uname -r") << "\n";
  std::cout << "peers: " << first_line_of("rg --version 2>&1") << "; " << first_line_of("fdfind --version 2>&1")
            << "\n";
  for (const char* corpus : {"small", "large", "mix"}) {
    platform::WalkOptions o;
    o.max_depth = 64;
    std::size_t files = 0, bytes = 0;
    for (const auto& e : platform::walk(work + "/" + corpus, o)) {
      if (e.kind != platform::EntryKind::File) continue;
      struct stat st;
      if (::stat(e.path.c_str(), &st) == 0) bytes += static_cast<std::size_t>(st.st_size);
      ++files;
    }
    std::cout << "corpus " << corpus << ": " << files << " files, " << bytes / (1024 * 1024) << " MiB\n";
  }
  std::cout << "\n";
}

const std::vector<std::string> kSkipped = {"node_modules", "target",      ".git",  "dist",  "build",
                                           "out",          "__pycache__", ".next", ".cache"};

std::vector<std::string> skip_globs() {
  std::vector<std::string> out;
  for (const auto& n : kSkipped) {
    out.push_back("-g");
    out.push_back("!" + n + "/");
  }
  return out;
}

std::vector<std::string> fd_excludes() {
  std::vector<std::string> out;
  for (const auto& n : kSkipped) {
    out.push_back("-E");
    out.push_back(n);
  }
  return out;
}

struct TextCase {
  std::string corpus;  // below the work folder
  std::string label;
  std::string query;
  bool regex = false;
  bool case_sensitive = true;
  bool many_hits = false;  // its memory is reported too
};

const std::vector<TextCase> kTextCases = {
    {"small", "literal, ~16,000 hits", "FOUN_MEASHAX", false, true, true},
    {"small", "common word, ~510,000 hits", "at", false, true, true},
    {"small", "literal -i", "foun_meashax", false, false},
    {"small", "regex", "ku\\w*\\(\\w+, \\d+\\)", true, true},
    {"small", "rare literal", "zqxjkv_never_found", false, true},
    {"large", "literal, ~63,000 hits", "ERROR", false, true, true},
    {"large", "regex", "ERROR \\w+: .*memory", true, true},
    {"large", "rare literal", "zqxjkv_never_found", false, true},
    {"mix", "literal", "SHEASER_POCK", false, true},
    {"mix", "literal -i", "sheaser_pock", false, false},
    {"mix", "regex", "[a-z]+_bra\\w*\\s*\\*", true, true},
    {"mix", "rare literal", "zqxjkv_never_found", false, true},
};

// Records in a search_text answer: a record's opening cannot occur inside a JSON string.
std::size_t count_records(const std::string& answer) {
  std::size_t n = 0;
  for (std::size_t at = answer.find("{\"path\":"); at != std::string::npos; at = answer.find("{\"path\":", at + 8)) ++n;
  return n;
}

const char* verdict(double ratio, double goal) { return ratio <= goal ? "met" : "MISSED"; }

void compare_search(Harness& h, const std::string& work, int rounds) {
  // Ours against rg --vimgrep, in-process and as a whole process.
  constexpr double kGoal = 1.3, kProcessGoal = 1.5;
  constexpr double kMemoryGoal = 2.0;  // peak memory over the answer's size
  const std::string invoke = program_beside_this_one("orbin-invoke");
  std::string answer;
  auto search_args = [](const std::string& root, const std::string& query, bool regex, bool case_sensitive) {
    return Json{{"root", root},
                {"query", query},
                {"options",
                 {{"max_results", 100000000},
                  {"case_sensitive", case_sensitive},
                  {"is_regex", regex},
                  {"include_hidden", true},
                  {"max_file_size", 1ull << 40}}}};
  };
  // The whole-process figures below all carry orbin-invoke's start-up, shown for them (it has no
  // goal of its own).
  std::vector<double> startup;
  for (int r = 0; r <= 4 * rounds; ++r) {
    double ms = run_process({invoke, "uuid_v4"}).ms;
    if (r > 0) startup.push_back(ms);
  }
  std::printf("orbin-invoke start-up (uuid_v4, median of %zu runs): %.1f ms; load average %s\n\n", startup.size(),
              median(startup), load_average().c_str());

  std::printf(
      "search_text against rg --vimgrep (all matches; goal: in-process ratio <= %.1f, as a process <= %.1f); "
      "load average %s\n",
      kGoal, kProcessGoal, load_average().c_str());
  std::printf("%-6s %-28s %8s %10s %10s %10s %8s %-7s %8s %-7s %s\n", "corpus", "case", "hits", "in-proc", "invoke",
              "rg", "in/rg", "", "inv/rg", "", "load");
  std::vector<std::string> memory_lines;
  for (const auto& c : kTextCases) {
    const std::string root = work + "/" + c.corpus;
    Json args = search_args(root, c.query, c.regex, c.case_sensitive);
    std::vector<std::string> ours_process{invoke, "search_text", args.dump()};
    std::vector<std::string> rg{"rg", "-uuu", "--no-messages", "--vimgrep", c.case_sensitive ? "-s" : "-i"};
    if (!c.regex) rg.push_back("-F");
    auto globs = skip_globs();
    rg.insert(rg.end(), globs.begin(), globs.end());
    rg.insert(rg.end(), {"-e", c.query, root});
    std::vector<double> in_process, as_process, peer;
    std::vector<long> rss;
    std::size_t peer_hits = 0;
    for (int r = 0; r <= rounds; ++r) {  // round 0 warms up
      double a = h.call("search_text", args, answer);
      ProcessRun b = run_process(ours_process);
      ProcessRun p = run_process(rg);
      peer_hits = p.output_lines;
      if (r == 0) continue;
      in_process.push_back(a);
      as_process.push_back(b.ms);
      peer.push_back(p.ms);
      rss.push_back(b.peak_rss_kib);
    }
    double in_ms = median(in_process), invoke_ms = median(as_process), rg_ms = median(peer);
    std::size_t hits = count_records(answer);
    std::printf("%-6s %-28s %8zu %10.1f %10.1f %10.1f %8.2f %-7s %8.2f %-7s %s", c.corpus.c_str(), c.label.c_str(),
                hits, in_ms, invoke_ms, rg_ms, in_ms / rg_ms, verdict(in_ms / rg_ms, kGoal), invoke_ms / rg_ms,
                verdict(invoke_ms / rg_ms, kProcessGoal), load_average().c_str());
    if (peer_hits != hits) std::printf(" (rg: %zu)", peer_hits);
    std::printf("\n");
    if (c.many_hits) {
      // Against the same process finding nothing in the same tree.
      Json none = search_args(root, "zqxjkv_never_found", false, true);
      long idle_kib = run_process({invoke, "search_text", none.dump()}).peak_rss_kib;
      std::sort(rss.begin(), rss.end());
      double grown = static_cast<double>(rss[rss.size() / 2] - idle_kib) * 1024.0;
      double ratio = grown / static_cast<double>(answer.size());
      char line[256];
      std::snprintf(line, sizeof line,
                    "%-6s %-28s answer %7.1f MiB, orbin-invoke peak RSS %7.1f MiB above a search that finds "
                    "nothing: %.2f x (goal < %.1f: %s)",
                    c.corpus.c_str(), c.label.c_str(), static_cast<double>(answer.size()) / (1 << 20),
                    grown / (1 << 20), ratio, kMemoryGoal, ratio < kMemoryGoal ? "met" : "MISSED");
      memory_lines.push_back(line);
    }
  }
  std::printf("\nmemory of the many-hit cases:\n");
  for (const auto& l : memory_lines) std::printf("%s\n", l.c_str());
  std::printf("\n");

  // File listing on the largest tree.
  const std::string mix = work + "/mix";
  Json files_args{{"root", mix}, {"pattern", ""}, {"options", {{"max_results", 100000000}, {"include_hidden", true}}}};
  std::vector<std::string> fd{"fdfind", "-uu", "-t", "f"};
  auto ex = fd_excludes();
  fd.insert(fd.end(), ex.begin(), ex.end());
  fd.insert(fd.end(), {".", mix});
  Json ranked{{"root", mix}, {"pattern", "mutex"}, {"options", {{"include_hidden", true}}}};
  std::vector<double> all, top, peer;
  std::size_t listed = 0;
  for (int r = 0; r <= rounds; ++r) {
    double a = h.call("search_files", files_args, answer);
    listed = Json::parse(answer).size();
    double b = h.call("search_files", ranked, answer);
    double p = run_process(fd).ms;
    if (r == 0) continue;
    all.push_back(a);
    top.push_back(b);
    peer.push_back(p);
  }
  constexpr double kFilesGoal = 1.3;
  std::printf("search_files against fd (mix; goal: ratio <= %.1f)\n", kFilesGoal);
  double fd_ms = median(peer);
  for (const auto& [label, times] : {std::pair{std::string("all (") + std::to_string(listed) + ")", all},
                                     std::pair{std::string("\"mutex\" top 500"), top}}) {
    double ms = median(times);
    std::printf("%-28s %10.1f ms   fd %10.1f ms   %6.2f %s\n", label.c_str(), ms, fd_ms, ms / fd_ms,
                verdict(ms / fd_ms, kFilesGoal));
  }
  std::printf("\n");
}

long peak_rss_kib() {
  struct rusage ru;
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

void bench_index(Harness& h, const std::string& corpus, int rounds, const std::string& answers_path) {
  std::ofstream answers;
  if (!answers_path.empty()) answers.open(answers_path, std::ios::trunc);
  std::string answer;
  long rss_before = peak_rss_kib();
  Json build{{"root", corpus},
             {"options", {{"file_extensions", Json::array()}, {"max_file_size", 1048576}, {"exclude_dirs", kSkipped}}}};
  double build_ms = h.call("index_build", build, answer);
  Json stats = Json::parse(answer);
  long rss_after = peak_rss_kib();
  // The bytes the build read: every file it kept.
  std::size_t bytes = 0;
  {
    std::vector<std::string> all;
    platform::WalkOptions o;
    o.max_depth = 50;
    for (const auto& e : platform::walk(corpus, o)) {
      if (e.kind != platform::EntryKind::File) continue;
      struct stat st;
      if (::stat(e.path.c_str(), &st) == 0 && st.st_size <= 1048576) bytes += static_cast<std::size_t>(st.st_size);
    }
  }
  std::printf("index_build: %.0f ms, %.0f MB/s, %s files, %s words\n", build_ms,
              static_cast<double>(bytes) / 1e6 / (build_ms / 1000.0), stats["total_files"].dump().c_str(),
              stats["total_words"].dump().c_str());
  std::printf("peak RSS grew by %ld MiB; memory_bytes says %llu MiB\n\n", (rss_after - rss_before) / 1024,
              static_cast<unsigned long long>(stats["memory_bytes"].get<std::uint64_t>() / (1024 * 1024)));

  // Queries: words sampled from the corpus's lines, so they exist; fuzzy ones get a typo.
  std::vector<std::string> words;
  {
    std::mt19937 rng(1);
    platform::WalkOptions o;
    o.max_depth = 50;
    std::vector<std::string> files;
    for (const auto& e : platform::walk(corpus, o))
      if (e.kind == platform::EntryKind::File && e.path.ends_with(".h")) files.push_back(e.path);
    WordScanner scanner;
    while (words.size() < 200 && !files.empty()) {
      std::ifstream in(files[rng() % files.size()]);
      std::string line;
      for (int i = 0; i < 40 && std::getline(in, line); ++i) {
        scanner.scan(line, [&](std::size_t off, std::size_t len) {
          if (len >= 6 && rng() % 8 == 0 && words.size() < 200) words.push_back(line.substr(off, len));
        });
      }
    }
  }
  // A goal of 0: none.
  auto latency = [&](const std::string& label, double goal_ms, auto make_args) {
    std::vector<double> times;
    std::size_t hits = 0;
    for (int r = 0; r < std::max(1, rounds / 5); ++r)
      for (const auto& w : words) {
        Json args = make_args(w);
        times.push_back(h.call("index_search", args, answer));
        hits += Json::parse(answer).size();
        if (answers.is_open() && r == 0) answers << args.dump() << " " << answer << "\n";
      }
    double p99 = percentile(times, 0.99);
    std::printf("%-28s p50 %7.2f ms   p99 %7.2f ms   (%zu queries, %.0f results each)", label.c_str(),
                percentile(times, 0.5), p99, times.size(),
                static_cast<double>(hits) / static_cast<double>(times.size()));
    if (goal_ms > 0) std::printf("   goal p99 < %.0f ms: %s", goal_ms, p99 < goal_ms ? "met" : "MISSED");
    std::printf("   load %s\n", load_average().c_str());
  };
  auto options = [](bool whole_word, bool regex) {
    return Json{{"case_sensitive", false}, {"whole_word", whole_word}, {"regex", regex}, {"max_results", 100}};
  };
  latency("index_search exact", 20, [&](const std::string& w) {
    return Json{{"query", w}, {"options", options(true, false)}};
  });
  latency("index_search fuzzy (typo)", 20, [&](const std::string& w) {
    std::string typo = w;
    std::swap(typo[2], typo[3]);
    return Json{{"query", typo}, {"options", options(false, false)}};
  });
  latency("index_search fuzzy prefix", 20, [&](const std::string& w) {
    return Json{{"query", w.substr(0, 5)}, {"options", options(false, false)}};
  });
  latency("index_search regex", 300, [&](const std::string& w) {
    return Json{{"query", w.substr(0, 4) + "\\w*\\("}, {"options", options(false, true)}};
  });
  latency("index_search regex, rare", 300, [&](const std::string& w) {
    return Json{{"query", w + "\\s*=\\s*\\w+\\(" + w.substr(0, 3)}, {"options", options(false, true)}};
  });

  // The fuzzy and regular-expression answers while files are known unchanged, and once each
  // file has been written so that every file must be read again: they must be the same.
  std::vector<Json> queries;
  for (const auto& w : words)
    for (bool case_sensitive : {false, true}) {
      std::string typo = w;
      std::swap(typo[2], typo[3]);
      for (const auto& q : {typo, w.substr(0, 5)})
        queries.push_back(Json{
            {"query", q},
            {"options",
             {{"case_sensitive", case_sensitive}, {"whole_word", false}, {"regex", false}, {"max_results", 100}}}});
      for (const auto& q : {w.substr(0, 4) + "\\w*\\(", w + "\\s*=\\s*\\w+\\(" + w.substr(0, 3)})
        queries.push_back(
            Json{{"query", q},
                 {"options",
                  {{"case_sensitive", case_sensitive}, {"whole_word", false}, {"regex", true}, {"max_results", 100}}}});
    }
  auto answers_now = [&](double& total_ms) {
    std::vector<std::string> out;
    total_ms = 0;
    for (const auto& q : queries) {
      total_ms += h.call("index_search", q, answer);
      out.push_back(answer);
    }
    return out;
  };
  double known_ms = 0, read_ms = 0;
  auto known = answers_now(known_ms);
  platform::WalkOptions o;
  o.max_depth = 50;
  for (const auto& e : platform::walk(corpus, o))
    if (e.kind == platform::EntryKind::File) {
      // Cut to its own length: nothing changes, but it is reported as a write.
      struct stat st;
      if (::stat(e.path.c_str(), &st) == 0) (void)::truncate(e.path.c_str(), st.st_size);
    }
  auto read = answers_now(read_ms);
  std::size_t differing = 0;
  for (std::size_t i = 0; i < known.size(); ++i) differing += known[i] != read[i];
  std::printf(
      "fuzzy and regex answers with files known unchanged vs every file read: %zu of %zu differ (%.0f ms vs %.0f ms)\n",
      differing, known.size(), known_ms, read_ms);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::string_view(argv[1]) == "--spawn") return spawn_and_report(argv + 2);
  if (argc < 2) {
    std::cerr << "usage: search_compare WORK [--rounds N] [--index-only | --search-only] [--answers FILE]\n";
    return 2;
  }
  std::string work = argv[1];
  int rounds = 7;
  bool index_only = false, search_only = false;
  std::string answers;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--rounds" && i + 1 < argc) rounds = std::stoi(argv[++i]);
    if (a == "--index-only") index_only = true;
    if (a == "--search-only") search_only = true;
    if (a == "--answers" && i + 1 < argc) answers = argv[++i];
  }
  Harness h;
  print_machine(work);
  if (!index_only) compare_search(h, work, rounds);
  if (!search_only) bench_index(h, work + "/mix", rounds, answers);
  return 0;
}
