#include "terminal/pty_session.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "core/messages.hpp"
#include "core/os_error.hpp"
#include "platform/process_tree.hpp"
#include "terminal/shells.hpp"
#include "text/utf8.hpp"

namespace orbin::terminal {
namespace {

// At most this much output per read, so one piece handed to a sink stays small.
constexpr std::size_t kReadSize = 8192;

// Reads, decodes and hands each piece to the sink on the one thread: the sinks' work for a
// piece (an event's text for the page, a ring's entry) is a few microseconds, less than handing
// the piece to another thread cost, whose wake-up came between two reads of a flood.
void read_output(platform::PtyReader reader, std::shared_ptr<PtyOutputSink> sink) {
  utf8::StreamDecoder decoder;
  std::vector<char> buffer(kReadSize);
  for (;;) {
    // Held-back bytes of a split character count towards the read that completes them, so one
    // piece still covers at most kReadSize bytes of output.
    auto n = reader.read(buffer.data(), kReadSize - decoder.held_back());
    if (n && *n > 0) {
      std::string text = decoder.decode(std::string_view(buffer.data(), *n));
      if (!text.empty() && !sink->output(std::move(text))) return;
      continue;
    }
    if (!n) {
      auto next = sink->read_failed(n.error());
      if (next == PtyOutputSink::AfterError::ReadAgain) continue;
      if (next == PtyOutputSink::AfterError::Stop) {
        sink->ended();
        return;
      }
    }
    break;
  }
  std::string rest = decoder.finish();
  if (!rest.empty() && !sink->output(std::move(rest))) return;
  sink->ended();
}

}  // namespace

// The input waiting for the program, in order, and the writer thread's side of it. Pieces are
// queued end to end in one buffer, so what the bound counts is what the queue holds: a piece
// of its own for each input cost a string and a list node, over thirty times the bytes of a
// one-byte write.
class PtySession::Input {
 public:
  tl::expected<void, InputRefused> push(std::string_view data) {
    std::lock_guard lock(mutex_);
    if (failure_) return tl::unexpected(InputRefused{false, *failure_});
    if (data.empty()) return {};
    if (data.size() > kInputLimit - waiting_) return tl::unexpected(InputRefused{true, {}});
    queued_.append(data);
    waiting_ += data.size();
    ready_.notify_one();
    return {};
  }

  // The writer thread, until the session closes the queue or a write fails. What it has taken
  // counts as waiting until all of it is written.
  void write_with(platform::PtyWriter& writer) {
    std::string taken;
    while (next(taken)) {
      auto written = writer.write(taken);
      std::lock_guard lock(mutex_);
      if (!written) {
        failure_ = written.error();
        queued_ = {};
        waiting_ = 0;
        return;
      }
      // Short only when cancelled: the session has gone.
      if (*written < taken.size()) return;
      waiting_ -= taken.size();
    }
  }

  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    queued_ = {};
    ready_.notify_all();
  }

 private:
  // A buffer kept for the next input once it is written; a larger one (a paste) is let go.
  static constexpr std::size_t kKeptBuffer = 64 * 1024;

  // Swaps everything queued into `taken`, the writer's buffer.
  bool next(std::string& taken) {
    if (taken.capacity() > kKeptBuffer) taken = {};
    taken.clear();
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return closed_ || !queued_.empty(); });
    if (closed_) return false;
    taken.swap(queued_);
    return true;
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::string queued_;
  std::size_t waiting_ = 0;
  std::optional<std::string> failure_;
  bool closed_ = false;
};

PtySession::PtySession(platform::Pty pty, platform::PtyReader reader,
                       std::shared_ptr<platform::PtyCancel> cancel_writer, std::shared_ptr<Input> input,
                       std::shared_ptr<platform::Child> child)
    : pty_(std::move(pty)),
      reader_(std::move(reader)),
      cancel_reader_(reader_->canceller()),
      cancel_writer_(std::move(cancel_writer)),
      input_(std::move(input)),
      child_(std::move(child)) {}

PtySession::~PtySession() {
  input_->close();
  // A write the program takes nothing of would hold the writer thread, and the terminal, open.
  cancel_writer_->cancel();
}

Result<std::unique_ptr<PtySession>> PtySession::start(platform::PtySize size, platform::SpawnSpec spec) {
  auto pty = platform::Pty::open(size);
  if (!pty) return fail(fmt::format("Failed to open PTY: {}", pty.error()));
  const std::string program = spec.program;
  auto child = platform::spawn_on_pty(*pty, std::move(spec));
  if (!child) return fail(fmt::format("Failed to spawn shell '{}': {}", program, child.error()));
  auto writer = pty->writer();
  if (!writer) return fail(fmt::format("Failed to get PTY writer: {}", writer.error()));
  auto reader = pty->reader();
  if (!reader) return fail(fmt::format("Failed to get PTY reader: {}", reader.error()));
  auto input = std::make_shared<Input>();
  auto cancel_writer = writer->canceller();
  try {
    std::thread([to_pty = std::move(*writer), input]() mutable { input->write_with(to_pty); }).detach();
  } catch (const std::system_error& e) {
    (void)(*child)->kill();
    return fail(fmt::format("Failed to spawn writer thread: {}", os_error_text(e.code())));
  }
  return std::unique_ptr<PtySession>(new PtySession(std::move(*pty), std::move(*reader), std::move(cancel_writer),
                                                    std::move(input), std::move(*child)));
}

Result<void> PtySession::read_into(std::shared_ptr<PtyOutputSink> sink) {
  try {
    std::thread(read_output, std::move(*reader_), std::move(sink)).detach();
  } catch (const std::system_error& e) {
    // Without a reader the program would run unseen. The thread's failure is what the
    // caller reports; a kill that fails too leaves nothing more to try.
    (void)child_->kill();
    return fail(orbin::messages::failed_to_spawn_reader_thread(os_error_text(e.code())));
  }
  reader_.reset();
  return {};
}

tl::expected<void, InputRefused> PtySession::write(std::string_view data) { return input_->push(data); }

Result<void> PtySession::resize(platform::PtySize size) { return pty_.resize(size); }

pid_t PtySession::foreground_group() const {
  const pid_t group = ::tcgetpgrp(master_fd());
  return group > 0 ? group : pid();
}

Result<void> PtySession::end(std::unique_ptr<PtySession> session, EndReach reach) {
  const auto deadline = std::chrono::steady_clock::now() + kHangUpGrace;
  // Asked now: once the shell has gone, the terminal names no foreground group.
  const pid_t foreground = session->foreground_group();
  auto hung_up = session->child_->send_signal(SIGHUP);
  // As a terminal's hang-up does: a stopped shell acts on the hang-up once continued.
  (void)session->child_->send_signal(SIGCONT, platform::SignalScope::Process);
  std::shared_ptr<PtySession> ending(std::move(session));
  try {
    std::thread([ending, reach, foreground, deadline] { ending->finish_end(reach, foreground, deadline); }).detach();
  } catch (const std::system_error&) {
    // No thread to give the grace on: the end comes at once.
    ending->finish_end(reach, foreground, std::chrono::steady_clock::now());
  }
  return hung_up;
}

void PtySession::finish_end(EndReach reach, pid_t foreground, std::chrono::steady_clock::time_point deadline) {
  // An interactive shell hung up between two commands, before it waits for the next one, can
  // note the signal and never act on it; told again, it does. Only the program itself is told
  // again: a job it passed the hang-up to may be saving its work, which a second one cuts short.
  auto status = child_->wait_for(std::chrono::milliseconds(0));
  for (auto now = std::chrono::steady_clock::now(); status && !*status && now < deadline;
       now = std::chrono::steady_clock::now()) {
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(
        std::min(deadline - now, std::chrono::steady_clock::duration(kHangUpRepeat)));
    status = child_->wait_for(wait);
    if (status && !*status) (void)child_->send_signal(SIGHUP, platform::SignalScope::Process);
  }
  const bool everything = reach == EndReach::Descendants;
  if (status && *status)
    (void)platform::wait_for_session_to_empty(pid(), deadline,
                                              everything ? std::nullopt : std::optional<pid_t>(foreground));
  auto killed = everything ? platform::kill_process_tree(pid()) : platform::kill_session_group(pid(), foreground);
  // Without /proc the program's own process group is what can still be reached.
  if (!killed) (void)child_->kill();
  cancel_reader_->cancel();
}

void add_terminal_variables(platform::SpawnSpec& spec) {
  for (auto [name, value] :
       {std::pair{"TERM", "xterm-256color"}, {"COLORTERM", "truecolor"}, {"TERM_PROGRAM", "Orbin"}})
    spec.env.emplace_back(name, value);
}

void pass_variables(platform::SpawnSpec& spec, const platform::Environment& env,
                    std::initializer_list<const char*> names) {
  for (const char* name : names)
    if (auto value = env_value(env, name)) spec.env.emplace_back(name, *value);
}

}  // namespace orbin::terminal
