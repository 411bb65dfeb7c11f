// File watching: latency from the last write to its batch, registration time of a large tree,
// idle CPU of several sessions, an event storm checked against inotifywait, and real
// unpackings into a watched folder (tar -x, unzip, a git checkout) checked against the tools'
// own lists of what they made (tar -tf, unzip -Z1, git diff --name-only).
//
//   watch_compare SCRATCH_DIR [--files N] [--runs N] [--only latency|registration|idle|storm|unpacking]
//
// Goals: batch latency at most debounce + 15 ms at p99; no path that exists after the storm
// missing from the batches; no path an unpacking made missing from them, in any run.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/app.hpp"
#include "command_answer.hpp"
#include "core/dispatch.hpp"
#include "sessions/watch.hpp"

namespace {

using namespace orbin;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Keeps what the watcher emits, each batch with its time of arrival. Batches may come from another
// thread while a benchmark reads, so each method takes the mutex. The list only grows and is not
// cleared between benchmarks: a count taken earlier is therefore the index of the first batch that
// came after it, and readers that want one session's events must filter by its id.
class TimedSink : public EventSink {
 public:
  void emit(std::string_view, const Json& payload) override {
    std::lock_guard lock(mutex_);
    // The clock is read under the lock, so the order of the list and the order of its times agree.
    batches_.push_back({Clock::now(), payload});
    cv_.notify_all();
  }
  struct Batch {
    Clock::time_point at;
    Json payload;
  };
  // The first batch after `seen` batches, or none within `timeout`.
  std::optional<Batch> wait_beyond(std::size_t seen, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // The condition is tested before the first sleep, so a batch that came between the caller's
    // count() and this call is returned at once.
    if (!cv_.wait_for(lock, timeout, [&] { return batches_.size() > seen; })) return std::nullopt;
    return batches_[seen];
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return batches_.size();
  }
  // Answers a copy, so the caller can walk it without holding the lock while further batches come
  // in.
  std::vector<Batch> all() {
    std::lock_guard lock(mutex_);
    return batches_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Batch> batches_;
};

using bench::TextRoute;

// Runs watch commands without a host or a window. Members are built in the order declared: `app`
// needs the three above it and `dispatcher` needs `app`, so keep that order.
struct Harness {
  TimedSink events;
  ManagedState state;
  TaskPool tasks;
  AppHandle app{events, state, tasks};
  Dispatcher dispatcher{command_registry(), app};
  // The harness does not go through `run` and its state makers, so the store is put in by hand.
  Harness() { state.manage(std::make_shared<sessions::WatchStore>()); }
  // The answer is read as soon as dispatch returns, so this suits only commands that reply before
  // then.
  std::string call(const std::string& name, const Json& args) {
    std::string answer;
    CommandCall c{name, args, "main", Reply(std::make_unique<TextRoute>(answer))};
    dispatcher.dispatch(c);
    return answer;
  }
  // The answer must be a bare JSON number, the id that each payload repeats as `watch_id`. Any
  // other answer throws, and nothing here catches it.
  std::uint32_t start(const std::string& path, Json options) {
    return Json::parse(call("watch_start", Json{{"paths", {path}}, {"options", options}})).get<std::uint32_t>();
  }
  void stop(std::uint32_t id) { call("watch_stop", Json{{"id", id}}); }
};

// Keeps the fraction: 1,500 microseconds give 1.5.
double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Nearest rank over a sorted copy. With 60 samples, p = 0.5 gives 29.5 + 0.5 = index 30, and p =
// 0.99 gives 58.41 + 0.5, cut to index 58, the second largest.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  // Must come before the index is worked out: size() - 1 of an empty vector would wrap round to a
  // huge number.
  if (v.empty()) return 0;
  auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// The stream closes on return, so the text has been handed to the system before the caller takes
// its next time.
void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
}

// User plus system time of all threads of this process, without its children. For example, 1.25 s
// user and 0.05 s system give 1.3.
double cpu_seconds() {
  struct rusage ru;
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Each of 60 rounds writes one of seven files three times, then waits for the first batch after
// the burst. The debounce is part of the measured time, so the goal is 100 + 15 = 115 ms.
void latency(Harness& h, const std::string& scratch) {
  const std::string root = scratch + "/latency";
  std::filesystem::create_directories(root);
  constexpr int kDebounce = 100;
  auto id = h.start(root, Json{{"recursive", true}, {"debounce_ms", kDebounce}});
  std::vector<double> lat;
  for (int i = 0; i < 60; ++i) {
    // Counted before the writes; a count taken after them could already include the batch being
    // waited for.
    std::size_t seen = h.events.count();
    // A short burst: the latency counts from its last write.
    for (int k = 0; k < 3; ++k) write_file(root + "/f" + std::to_string(i % 7) + ".txt", std::to_string(k));
    auto last_write = Clock::now();
    auto batch = h.events.wait_beyond(seen, 2s);
    if (batch) lat.push_back(ms(batch->at - last_write));
    std::this_thread::sleep_for(20ms);
  }
  h.stop(id);
  std::printf("batch latency, debounce %d ms: p50 %.1f ms, p99 %.1f ms (goal p99 <= %d): %s\n", kDebounce,
              percentile(lat, 0.5), percentile(lat, 0.99), kDebounce + 15,
              percentile(lat, 0.99) <= kDebounce + 15 ? "met" : "MISSED");
}

// Times only the watch_start call. The tree has 200 folders with 100 in each, 200 + 20,000 =
// 20,200 below the root, and is kept for later runs because making it is slow.
void registration(Harness& h, const std::string& scratch) {
  const std::string root = scratch + "/tree";
  if (!std::filesystem::exists(root))
    for (int a = 0; a < 200; ++a)
      for (int b = 0; b < 100; ++b)
        std::filesystem::create_directories(root + "/" + std::to_string(a) + "/" + std::to_string(b));
  auto t = Clock::now();
  auto id = h.start(root, Json{{"recursive", true}});
  double took = ms(Clock::now() - t);
  h.stop(id);
  // inotify watches single folders, not trees, so a tree of this size takes over 20,000 of the
  // user's watches. The limit is printed to help read the result.
  std::ifstream limit("/proc/sys/fs/inotify/max_user_watches");
  std::string max_watches;
  limit >> max_watches;
  std::printf("registration of 20200 folders: %.0f ms (max_user_watches %s)\n", took, max_watches.c_str());
}

// Nothing is written to the ten folders while the clock runs, so the time used is what waiting
// costs. For example, 0.05 s of CPU over the 5 s is 1.00%.
void idle(Harness& h, const std::string& scratch) {
  std::vector<std::uint32_t> ids;
  for (int i = 0; i < 10; ++i) {
    std::string root = scratch + "/idle" + std::to_string(i);
    std::filesystem::create_directories(root);
    ids.push_back(h.start(root, Json{{"recursive", true}}));
  }
  // Leaves the work of starting the sessions out of the measurement.
  std::this_thread::sleep_for(200ms);
  double before = cpu_seconds();
  std::this_thread::sleep_for(5s);
  double used = cpu_seconds() - before;
  for (auto id : ids) h.stop(id);
  std::printf("idle CPU of 10 sessions: %.2f%% of one core\n", used / 5.0 * 100.0);
}

// Resident memory now, not its peak. A line such as "VmRSS:   5120 kB" loses its 6-character
// label; stol then skips the blanks and stops at the unit, giving 5120. No such line gives 0.
long rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return 0;
}

// Runs inotifywait and a session of ours over the same tree, writes the files, then compares both
// sets of paths with what is on disk.
void storm(Harness& h, const std::string& scratch, int files) {
  const std::string root = scratch + "/storm";
  // A file left by an earlier run would count as existing although nothing may have happened to it
  // in this one.
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root);
  const std::string reference_log = scratch + "/inotifywait.log";
  std::fflush(stdout);  // the child must not print what this process has buffered
  pid_t reference = fork();
  if (reference == 0) {
    // The child's output goes to the log, one full path per line: %w is the watched folder and %f
    // the name in it.
    FILE* out = std::freopen(reference_log.c_str(), "w", stdout);
    (void)out;
    std::freopen((scratch + "/inotifywait-messages.log").c_str(), "w", stderr);
    ::execlp("inotifywait", "inotifywait", "-m", "-r", "-q", "--format", "%w%f", "-e",
             "create,delete,modify,attrib,moved_from,moved_to", root.c_str(), static_cast<char*>(nullptr));
    // Reached only if exec fails. _exit leaves out the exit handlers and stream flushes that
    // belong to the parent.
    _exit(127);
  }
  std::this_thread::sleep_for(500ms);  // inotifywait sets its watches up
  auto id = h.start(root, Json{{"recursive", true}, {"debounce_ms", 200}});
  // Read after the session has started and again before it stops, so the growth covers the storm
  // and not the registration.
  long rss_before = rss_kib();
  auto t = Clock::now();
  for (int i = 0; i < files; ++i) {
    std::string d = root + "/d" + std::to_string(i / 1000);
    // The first file follows its new folder at once, often before a watcher can have added a watch
    // for that folder. This is where paths are easily missed. Files 0 to 999 go to d0, file 1000
    // opens d1.
    if (i % 1000 == 0) std::filesystem::create_directories(d);
    std::string f = d + "/f" + std::to_string(i) + ".txt";
    write_file(f, "created");
    write_file(f, "modified");
  }
  double took = ms(Clock::now() - t);
  // Well over the 200 ms debounce, so that the last batch can arrive before the session stops.
  std::this_thread::sleep_for(1500ms);
  long rss_after = rss_kib();
  h.stop(id);
  ::kill(reference, SIGTERM);
  ::waitpid(reference, nullptr, 0);

  // Sets, because a file that is created and then modified may be reported several times but
  // counts once.
  std::set<std::string> ours, theirs, existing;
  // The sink still holds the batches of earlier benchmarks, hence the test of the id.
  for (const auto& b : h.events.all())
    if (b.payload["watch_id"] == id)
      for (const auto& e : b.payload["events"]) ours.insert(e["path"].get<std::string>());
  std::ifstream log(reference_log);
  for (std::string line; std::getline(log, line);) theirs.insert(line);
  // Folders count too: 50,000 files make 50 folders, so 50,050 paths. The root itself is not among
  // them.
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) existing.insert(e.path().string());
  // Counts one way only: a path that was reported but does not exist is not held against either
  // side.
  auto missing = [&](const std::set<std::string>& got) {
    return std::count_if(existing.begin(), existing.end(), [&](const std::string& p) { return !got.count(p); });
  };
  std::printf(
      "storm of %d files created and modified in %.0f ms: %zu paths exist; missing from our batches %ld, "
      "from inotifywait %ld; RSS grew %ld KiB\n",
      files, took, existing.size(), missing(ours), missing(theirs), rss_after - rss_before);
}

std::string shell_quoted(const std::string& s) { return "'" + s + "'"; }

// A line longer than the buffer arrives in pieces and is joined until its newline comes. A command
// that cannot be started gives an empty list, and its exit status is not looked at.
std::vector<std::string> lines_of(const std::string& command) {
  std::vector<std::string> out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buffer[4096];
  std::string line;
  while (std::fgets(buffer, sizeof buffer, p)) {
    line += buffer;
    if (line.ends_with('\n')) {
      line.pop_back();
      // Moves the line out and leaves an empty one for the next.
      out.push_back(std::exchange(line, {}));
    }
  }
  ::pclose(p);
  return out;
}

// The load averages over 1, 5 and 15 minutes, printed beside each run so that misses can be read
// against how busy the machine was.
std::string load() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// Waits until no batch has come for a second (at most 60 s).
void wait_quiet(TimedSink& events) {
  std::size_t seen = events.count();
  for (auto until = Clock::now() + 60s; Clock::now() < until;) {
    std::this_thread::sleep_for(1s);
    std::size_t now = events.count();
    // With the 100 ms debounce used by the caller, a second without a batch is ten debounce
    // periods.
    if (now == seen) return;
    seen = now;
  }
}

// Each tool unpacks the same tree into a fresh watched folder, `runs` times, and the paths it says
// it made are looked up in the batches of that run's session.
void unpacking(Harness& h, const std::string& scratch, int runs) {
  // 165 folders of 40 files each, with a folder of their own: 6,600 files, as many as a
  // mid-sized source tree, made folder after folder.
  const std::string source = scratch + "/unpack-source";
  // The marker is the last thing the setup makes, so a source left half made is removed and built
  // again.
  if (!std::filesystem::exists(source + "/done")) {
    std::filesystem::remove_all(source);
    for (int d = 0; d < 165; ++d)
      for (int f = 0; f < 40; ++f) {
        // For example, d = 10 gives tree/d10/s3.
        std::string dir = source + "/tree/d" + std::to_string(d) + "/s" + std::to_string(d % 7);
        std::filesystem::create_directories(dir);
        write_file(dir + "/f" + std::to_string(f) + ".txt", "x");
      }
    // The name and mail address are passed along so that the commits work on a machine where git
    // has none set.
    const std::string git = "git -C " + shell_quoted(source + "/repo") + " -c user.name=b -c user.email=b@b ";
    // Branch `base` holds one file and `other` adds the tree, so going from one to the other
    // writes all 6,600 files. The steps are joined by &&: the first failure ends the chain before
    // the marker is made.
    std::string setup = "cd " + shell_quoted(source) +
                        " && tar -cf tree.tar tree && zip -qr tree.zip tree && mkdir repo && " + git +
                        "init -q -b base && touch repo/base.txt && " + git + "add -A && " + git +
                        "commit -qm base && " + git + "checkout -qb other && cp -r tree repo/ && " + git +
                        "add -A && " + git + "commit -qm other && " + git + "checkout -q base && touch done";
    if (std::system(setup.c_str()) != 0) {
      std::printf("unpacking: setting up %s failed\n", source.c_str());
      return;
    }
  }
  struct Tool {
    const char* name;
    std::function<std::string(const std::string& into)> prepare;  // answers the command to time
    // The paths the tool should have made, relative to `into`; folders may end in a slash.
    std::function<std::vector<std::string>(const std::string& into)> made;
  };
  const std::vector<Tool> tools{
      {"tar -x",
       [&](const std::string& into) {
         return "tar -xf " + shell_quoted(source + "/tree.tar") + " -C " + shell_quoted(into);
       },
       [&](const std::string&) { return lines_of("tar -tf " + shell_quoted(source + "/tree.tar")); }},
      {"unzip",
       [&](const std::string& into) {
         return "unzip -q " + shell_quoted(source + "/tree.zip") + " -d " + shell_quoted(into);
       },
       [&](const std::string&) { return lines_of("unzip -Z1 " + shell_quoted(source + "/tree.zip")); }},
      {"git checkout",
       [&](const std::string& into) {
         std::string repo = into + "/repo";
         // Cloned before the session starts, so only the checkout is watched. If the clone fails,
         // the command becomes `false`, which exits with an error and is reported like any failed
         // tool.
         if (std::system(
                 ("git clone -q -b base " + shell_quoted(source + "/repo") + " " + shell_quoted(repo)).c_str()) != 0)
           return std::string("false");
         return "git -C " + shell_quoted(repo) + " checkout -q other";
       },
       [&](const std::string& into) {
         std::vector<std::string> out;
         // git names paths from the top of the repository, so each gets the folder of the clone in
         // front. It lists files only, while the tar and zip lists hold the folders as well.
         for (auto& p : lines_of("git -C " + shell_quoted(into + "/repo") + " diff --name-only base origin/other"))
           out.push_back("repo/" + p);
         return out;
       }},
  };
  for (const auto& tool : tools) {
    std::vector<std::size_t> missed;
    std::vector<std::string> loads;
    std::size_t made = 0;
    for (int run = 0; run < runs; ++run) {
      const std::string into = scratch + "/unpack/" + std::to_string(run);
      // The tools use the same numbered folders one after another, so what the last one left has
      // to go.
      std::filesystem::remove_all(into);
      std::filesystem::create_directories(into);
      // Must come before the session starts, as it may itself write into the folder.
      std::string command = tool.prepare(into);
      loads.push_back(load());
      // git writes its own data under .git, and none of that is in the list compared below.
      auto id = h.start(into, Json{{"recursive", true}, {"debounce_ms", 100}, {"ignore_patterns", {".git"}}});
      if (std::system(command.c_str()) != 0) std::printf("%s failed\n", command.c_str());
      // Stopping sooner could lose the batches still on their way.
      wait_quiet(h.events);
      h.stop(id);
      std::set<std::string> ours;
      for (const auto& b : h.events.all())
        if (b.payload["watch_id"] == id)
          for (const auto& e : b.payload["events"]) ours.insert(e["path"].get<std::string>());
      auto list = tool.made(into);
      made = list.size();
      std::size_t n = 0;
      for (auto& p : list) {
        // The archive lists end a folder in a slash, as in "tree/d0/"; the lookup is by the path
        // without it.
        if (p.ends_with('/')) p.pop_back();
        n += !ours.count(into + "/" + p);
      }
      missed.push_back(n);
    }
    std::printf("%s of %zu paths into a watched folder, paths missing from our batches per run:", tool.name, made);
    for (std::size_t i = 0; i < missed.size(); ++i) std::printf(" %zu (load %s)", missed[i], loads[i].c_str());
    bool met = std::all_of(missed.begin(), missed.end(), [](std::size_t n) { return n == 0; });
    std::printf(": %s\n", met ? "met" : "MISSED");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: watch_compare SCRATCH_DIR [--files N]\n";
    return 2;
  }
  std::string scratch = argv[1];
  int files = 50000;
  int runs = 5;
  std::string only;
  // Stopping one short of the end means that argv[i + 1] exists; a flag given last, without a
  // value, is ignored. Of a flag given twice, the later value wins.
  for (int i = 2; i + 1 < argc; ++i) {
    std::string flag = argv[i];
    if (flag == "--files") files = std::stoi(argv[i + 1]);
    if (flag == "--runs") runs = std::stoi(argv[i + 1]);
    if (flag == "--only") only = argv[i + 1];
  }
  std::filesystem::create_directories(scratch);
  // One harness serves all benchmarks, so their batches gather in the same sink.
  Harness h;
  // An --only value that names no benchmark runs none of them.
  auto wanted = [&](const char* name) { return only.empty() || only == name; };
  if (wanted("latency")) latency(h, scratch);
  if (wanted("registration")) registration(h, scratch);
  if (wanted("idle")) idle(h, scratch);
  if (wanted("storm")) storm(h, scratch, files);
  if (wanted("unpacking")) unpacking(h, scratch, runs);
  return 0;
}
