// What both kinds of terminal share: input that never waits on the program, and an end as a
// closed terminal window brings it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/env.hpp"
#include "support/events.hpp"
#include "support/session.hpp"
#include "support/temp_dir.hpp"
#include "terminal/buffered_store.hpp"
#include "terminal/streaming_store.hpp"

namespace orbin::terminal {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One kind of terminal as these tests drive it: a login shell by name, its input, its output
// so far.
class Kind {
 public:
  virtual ~Kind() = default;
  virtual Result<std::uint32_t> spawn(const std::string& shell) = 0;
  virtual Result<Unit> write(std::uint32_t id, const std::string& data) = 0;
  virtual Result<Unit> resize(std::uint32_t id, std::uint16_t cols, std::uint16_t rows) = 0;
  virtual Result<Unit> kill(std::uint32_t id) = 0;
  virtual std::string output(std::uint32_t id) = 0;

  // The output once `pattern` matches it (or 10 s pass), with the match's groups.
  std::smatch wait_for_output(std::uint32_t id, const std::string& pattern) {
    const std::regex wanted(pattern);
    std::smatch found;
    for (auto deadline = Clock::now() + 10s; Clock::now() < deadline;) {
      out_ = output(id);
      if (std::regex_search(out_, found, wanted)) return found;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "no " << pattern << " in " << out_;
    return found;
  }

 protected:
  testing::TempDir home_;
  platform::Environment env_ =
      testing::make_env({"PATH=/usr/bin:/bin", "HOME=" + home_.str(), "LANG=C.UTF-8", "SHELL=/bin/sh"});
  RecordingEventSink sink_;

 private:
  std::string out_;  // what a match refers to
};

class Streaming : public Kind {
 public:
  // The reader threads emit into the sink until each session's exit.
  ~Streaming() override {
    for (auto id : spawned_) (void)store_->kill(id);
    testing::wait_for_events(sink_, [&](const auto& events) {
      std::size_t exits = 0;
      for (const auto& e : events) exits += e.name == "terminal-exit";
      return exits >= spawned_.size();
    });
  }
  Result<std::uint32_t> spawn(const std::string& shell) override {
    TerminalSpawnOptions options;
    options.shell = shell;
    auto id = store_->spawn(sink_, std::move(options));
    if (id) spawned_.push_back(*id);
    return id;
  }
  Result<Unit> write(std::uint32_t id, const std::string& data) override { return store_->write(id, data); }
  Result<Unit> resize(std::uint32_t id, std::uint16_t cols, std::uint16_t rows) override {
    return store_->resize(id, cols, rows);
  }
  Result<Unit> kill(std::uint32_t id) override { return store_->kill(id); }
  std::string output(std::uint32_t id) override {
    std::string out;
    for (const auto& e : sink_.events())
      if (e.name == "terminal-data" && e.payload["terminal_id"] == id) out += e.payload["data"].get<std::string>();
    return out;
  }

 private:
  std::shared_ptr<StreamingTerminalStore> store_ = std::make_shared<StreamingTerminalStore>(env_);
  std::vector<std::uint32_t> spawned_;
};

class Buffered : public Kind {
 public:
  ~Buffered() override {
    for (auto handle : store_.list()) (void)store_.kill(handle);
  }
  Result<std::uint32_t> spawn(const std::string& shell) override {
    TermSpawnOptions options;
    options.shell = shell;
    return store_.spawn(sink_, std::move(options));
  }
  Result<Unit> write(std::uint32_t id, const std::string& data) override { return store_.write(id, data); }
  Result<Unit> resize(std::uint32_t id, std::uint16_t cols, std::uint16_t rows) override {
    return store_.resize(id, cols, rows);
  }
  Result<Unit> kill(std::uint32_t id) override { return store_.kill(id); }
  std::string output(std::uint32_t id) override {
    if (auto read = store_.read(id, 100000))
      for (const auto& line : read->lines) read_[id] += line.text;
    return read_[id];
  }

 private:
  BufferedTerminalStore store_{env_};
  std::map<std::uint32_t, std::string> read_;
};

const std::vector<std::pair<const char*, std::function<std::unique_ptr<Kind>()>>> kKinds = {
    {"streaming", [] { return std::make_unique<Streaming>(); }},
    {"buffered", [] { return std::make_unique<Buffered>(); }},
};

// Runs `call` and fails the test when it takes longer than a command on the window's thread
// may: these must never wait on a program.
template <class F>
auto at_once(const char* what, F call) {
  const auto started = Clock::now();
  auto answer = call();
  // Blocked, a call would wait for the 30 s program; a loaded machine takes well under 5 s.
  EXPECT_LT(Clock::now() - started, 5s) << what << " waited";
  return answer;
}

// Runs a shell whose program then reads nothing: the terminal in raw mode, its input never
// taken. "ready-42" is only in the output once the line has run (the echo shows $((6*7))).
std::uint32_t start_program_that_reads_nothing(Kind& kind, const std::string& then = "exec sleep 30") {
  auto id = kind.spawn("dash");
  EXPECT_TRUE(id) << id.error();
  if (!id) return 0;
  EXPECT_TRUE(kind.write(*id, "stty raw -echo; echo ready-$((6*7)); " + then + "\n"));
  kind.wait_for_output(*id, "ready-42");
  return *id;
}

TEST(TerminalInput, AProgramThatReadsNothingHoldsUpNoCommand) {
  for (const auto& [name, make] : kKinds) {
    SCOPED_TRACE(name);
    auto kind = make();
    const std::uint32_t stuck = start_program_that_reads_nothing(*kind);
    const std::string input(4'000'000, 'x');
    EXPECT_TRUE(at_once("a write of 4 MB", [&] { return kind->write(stuck, input); }));
    EXPECT_TRUE(at_once("another write behind it", [&] { return kind->write(stuck, "y"); }));
    EXPECT_TRUE(at_once("a resize", [&] { return kind->resize(stuck, 100, 30); }));

    auto other = at_once("a spawn", [&] { return kind->spawn("dash"); });
    ASSERT_TRUE(other) << other.error();
    EXPECT_TRUE(at_once("a write to the other", [&] { return kind->write(*other, "echo got-$((40+2))\n"); }));
    kind->wait_for_output(*other, "got-42");
    EXPECT_TRUE(at_once("the other's kill", [&] { return kind->kill(*other); }));
    EXPECT_TRUE(at_once("the kill", [&] { return kind->kill(stuck); }));
  }
}

// Input is all taken or not at all: what was refused is missing from what the program reads at
// last, and everything else arrives in order (the program tells its length and its runs of
// letters).
TEST(TerminalInput, InputPastTheBoundIsRefusedAndNothingElseIsLost) {
  constexpr std::size_t kLimit = PtySession::kInputLimit;
  for (const auto& [name, make] : kKinds) {
    SCOPED_TRACE(name);
    auto kind = make();
    testing::TempDir dir;
    const std::string go = dir.at("go");
    const std::string taken = dir.at("taken");
    const std::uint32_t id = start_program_that_reads_nothing(
        *kind, "while [ ! -e " + go + " ]; do sleep 0.02; done; head -c " + std::to_string(kLimit) + " > " + taken +
                   "; echo \"took $(wc -c < " + taken + ") $(tr -s abcd < " + taken + ")\"");
    ASSERT_EQ(id, 1u);
    const std::string full = "Terminal 1 input is full";
    ASSERT_TRUE(kind->write(id, std::string(kLimit - 10, 'a')));
    EXPECT_EQ(kind->write(id, std::string(11, 'b')).error(), full);
    ASSERT_TRUE(kind->write(id, std::string(10, 'c')));
    EXPECT_EQ(kind->write(id, "d").error(), full);

    std::ofstream(go).put('\n');
    kind->wait_for_output(id, "took " + std::to_string(kLimit) + " ac\r?\n");
    // The program has taken the queue: there is room again.
    EXPECT_TRUE(kind->write(id, "exit\n"));
  }
}

// The shell hears the hang-up and passes it to its jobs, but to those protected from it. A
// streaming terminal then ends as a closed terminal window does (the same shell on a pty whose
// master is closed): the plain jobs are gone and the protected ones go on. A buffered terminal
// kills its whole tree once the grace has passed. The kill answers at once either way.
TEST(TerminalEnd, KillHangsUpAnInteractiveShellAndSparesOnlyWhatAClosedWindowWould) {
  for (const auto& [name, make] : kKinds) {
    SCOPED_TRACE(name);
    const bool spares_protected = std::string(name) == "streaming";
    auto kind = make();
    testing::TempDir dir;
    const std::string heard = dir.at("heard");
    auto id = kind->spawn("bash");
    ASSERT_TRUE(id) << id.error();
    struct Job {
      const char* name;
      std::string line;  // ends by echoing "{name}:{pid}"
      bool protected_from_hang_up;
      platform::UniqueFd pidfd{};
    };
    Job jobs[] = {
        {"plain", "sleep 301 &", false},
        {"traps", "sh -c 'trap \"echo hup > " + heard + "; exit\" HUP; echo traps-set-$((6*7)); sleep 301 & wait' &",
         false},
        {"nohup", "nohup sleep 301 > " + dir.at("nohup.out") + " 2>&1 &", true},
        {"ignores", "(trap '' HUP; exec sleep 301) &", true},
        {"disowned", "sleep 301 & disown -h $!;", true},
    };
    for (auto& job : jobs) {
      ASSERT_TRUE(kind->write(*id, job.line + " echo \"" + job.name + ":$!\"\n"));
      auto found = kind->wait_for_output(*id, std::string(job.name) + ":([0-9]+)\r\n");
      ASSERT_EQ(found.size(), 2u) << job.name;
      job.pidfd = platform::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, std::stoi(found[1].str()), 0)));
      ASSERT_TRUE(job.pidfd) << job.name;
    }
    // A hang-up before the trap is set would end that job without a word.
    ASSERT_FALSE(kind->wait_for_output(*id, "traps-set-42").empty());

    const auto killed_at = Clock::now();
    EXPECT_TRUE(at_once("the kill", [&] { return kind->kill(*id); }));
    for (const auto& job : jobs) {
      const bool ends = !job.protected_from_hang_up || !spares_protected;
      // What ends is gone within 2 s; what goes on is still there after 3.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(killed_at + (ends ? 2s : 3s) - Clock::now());
      EXPECT_EQ(testing::ended_within(job.pidfd.get(), std::max(left, 0ms)), ends) << job.name;
    }
    for (const auto& job : jobs) ::syscall(SYS_pidfd_send_signal, job.pidfd.get(), SIGKILL, nullptr, 0);
    std::string said;
    std::ifstream(heard) >> said;
    EXPECT_EQ(said, "hup");
  }
}

}  // namespace
}  // namespace orbin::terminal
