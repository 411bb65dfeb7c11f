// Search, walk and word-index timings side by side with ripgrep and fd on one corpus.
//
//   search_compare CORPUS [--rounds N] [--index-only | --search-only] [--answers FILE]
//
// The commands run in this process through the real dispatcher, timed from the call to the
// answer text (serialisation included); the peer tools run as child processes with their
// output sent to /dev/null, timed from fork to exit. Both use every core. Each case prints the
// median of N rounds after one warm-up round, and the ratio ours / theirs. --answers writes
// every word-index query and its answer, one per line, to compare two builds' results.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "command_answer.hpp"
#include "commands/index.hpp"
#include "index/words.hpp"
#include "core/dispatch.hpp"
#include "platform/walker.hpp"

namespace {

using namespace orbin;
using Clock = std::chrono::steady_clock;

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

double run_process(const std::vector<std::string>& argv) {
  auto start = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

template <class F>
double median_of(int rounds, F&& once) {
  once();  // warm-up
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) times.push_back(once());
  return median(times);
}

std::string first_line_of(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[512];
    if (std::fgets(buf, sizeof buf, p)) out = buf;
    ::pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

void print_machine(const std::string& corpus) {
  std::cout << "machine: " << first_line_of("grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //'") << ", "
            << sysconf(_SC_NPROCESSORS_ONLN) << " cores, " << first_line_of("free -g | awk '/Mem:/ {print $2}'")
            << " GiB memory\n";
  std::cout << "kernel: " << first_line_of("uname -r") << "\n";
  std::cout << "peers: " << first_line_of("rg --version") << "; " << first_line_of("fdfind --version") << "\n";
  platform::WalkOptions o;
  o.max_depth = 64;
  std::size_t files = 0, bytes = 0;
  for (const auto& e : platform::walk(corpus, o)) {
    if (e.kind != platform::EntryKind::File) continue;
    struct stat st;
    if (::stat(e.path.c_str(), &st) == 0) bytes += static_cast<std::size_t>(st.st_size);
    ++files;
  }
  std::cout << "corpus: " << corpus << ", " << files << " files, " << bytes / (1024 * 1024) << " MiB\n\n";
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

struct Row {
  std::string name;
  double ours, theirs;
  double goal;
};

void print_rows(const std::vector<Row>& rows) {
  std::printf("%-44s %12s %12s %8s %8s\n", "case", "orbin ms", "peer ms", "ratio", "goal");
  for (const auto& r : rows)
    std::printf("%-44s %12.1f %12.1f %8.2f %8.2f %s\n", r.name.c_str(), r.ours, r.theirs, r.ours / r.theirs, r.goal,
                r.ours / r.theirs <= r.goal ? "met" : "MISSED");
  std::printf("\n");
}

void compare_search(Harness& h, const std::string& corpus, int rounds) {
  std::vector<Row> rows;
  std::string answer;
  auto text_case = [&](const std::string& label, const std::string& query, bool regex, bool case_sensitive,
                       std::vector<std::string> rg_args) {
    Json args{{"root", corpus},
              {"query", query},
              {"options",
               {{"max_results", 100000000},
                {"case_sensitive", case_sensitive},
                {"is_regex", regex},
                {"include_hidden", true},
                {"max_file_size", 1ull << 40}}}};
    double ours = median_of(rounds, [&] { return h.call("search_text", args, answer); });
    std::size_t matches = Json::parse(answer).size();
    std::vector<std::string> argv{"rg", "-uuu", "--no-messages"};
    argv.insert(argv.end(), rg_args.begin(), rg_args.end());
    auto globs = skip_globs();
    argv.insert(argv.end(), globs.begin(), globs.end());
    argv.push_back("-e");
    argv.push_back(query);
    argv.push_back(corpus);
    double theirs = median_of(rounds, [&] { return run_process(argv); });
    rows.push_back({label + " (" + std::to_string(matches) + " hits)", ours, theirs, 1.5});
  };
  text_case("search_text literal vs rg -F", "PTHREAD_MUTEX_INITIALIZER", false, true, {"-F", "-s"});
  text_case("search_text literal -i vs rg -F -i", "pthread_mutex_initializer", false, false, {"-F", "-i"});
  text_case("search_text regex vs rg", "[a-z]+_mutex_t\\s*\\*", true, true, {"-s"});
  text_case("search_text rare literal vs rg -F", "zqxjkv_never_found", false, true, {"-F", "-s"});

  Json files_args{
      {"root", corpus}, {"pattern", ""}, {"options", {{"max_results", 100000000}, {"include_hidden", true}}}};
  double ours = median_of(rounds, [&] { return h.call("search_files", files_args, answer); });
  std::size_t listed = Json::parse(answer).size();
  std::vector<std::string> fd{"fdfind", "-uu", "-t", "f"};
  auto ex = fd_excludes();
  fd.insert(fd.end(), ex.begin(), ex.end());
  fd.push_back(".");
  fd.push_back(corpus);
  double theirs = median_of(rounds, [&] { return run_process(fd); });
  rows.push_back({"search_files all (" + std::to_string(listed) + ") vs fd", ours, theirs, 1.3});
  Json ranked{{"root", corpus}, {"pattern", "mutex"}, {"options", {{"include_hidden", true}}}};
  double ranked_ms = median_of(rounds, [&] { return h.call("search_files", ranked, answer); });
  rows.push_back({"search_files \"mutex\" top 500 vs fd", ranked_ms, theirs, 1.3});
  print_rows(rows);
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
    std::printf("\n");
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
  latency("index_search regex", 0, [&](const std::string& w) {
    return Json{{"query", w.substr(0, 4) + "\\w*\\("}, {"options", options(false, true)}};
  });

  // The fuzzy answers while files are known unchanged, and once each file has been written so
  // that every line must be read again: they must be the same.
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
  std::printf("fuzzy answers with files known unchanged vs every line read: %zu of %zu differ (%.0f ms vs %.0f ms)\n",
              differing, known.size(), known_ms, read_ms);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: search_compare CORPUS [--rounds N] [--index-only | --search-only]\n";
    return 2;
  }
  std::string corpus = argv[1];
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
  if (!index_only) {
    print_machine(corpus);
    compare_search(h, corpus, rounds);
  }
  if (!search_only) bench_index(h, corpus, rounds, answers);
  return 0;
}
