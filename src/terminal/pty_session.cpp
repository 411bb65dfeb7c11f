#include "terminal/pty_session.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/os_error.hpp"
#include "terminal/shells.hpp"
#include "text/utf8.hpp"

namespace orbin::terminal {
namespace {

// At most this much output per read, so one piece handed to a sink stays small.
constexpr std::size_t kReadSize = 8192;

// Reads on their way from the reader thread to the thread that hands them to the sink, one
// piece a read, in order. The reader goes straight back to read, so the pty sets the pace
// rather than the sink; it waits only when the sink is this many reads behind (a sink that
// holds its pieces back then holds the program back, as before).
//
// A short read while the sink's thread waits for work the reader gives to the sink itself: it
// is ahead of the program then, and waking the other thread for every one of a stream of short
// reads (a cooked terminal's lines) cost more than the sink's work. A long read means more
// output is waiting, so it goes to the sink's thread and the reader back to read.
class ReadHandoff {
 public:
  static constexpr std::size_t kMostWaiting = 16;
  static constexpr std::size_t kShortRead = kReadSize / 8;

  explicit ReadHandoff(std::shared_ptr<PtyOutputSink> sink) : sink_(std::move(sink)) {}

  // The reader's side. False once the sink has stopped taking output.
  bool put(std::string text) {
    if (text.size() < kShortRead && sink_idle()) {
      if (sink_->output(std::move(text))) return true;
      abandon();
      return false;
    }
    return push({Item::Text, std::move(text)});
  }
  // Waits for the sink's answer to a failed read.
  PtyOutputSink::AfterError put_failure(std::string cause) {
    if (!push({Item::Failure, std::move(cause)})) return PtyOutputSink::AfterError::Stop;
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return answer_ || stopped_; });
    auto answer = answer_.value_or(PtyOutputSink::AfterError::Stop);
    answer_.reset();
    return answer;
  }
  void put_end() { (void)push({Item::End, {}}); }

  // The sink's side, until the end: false from the sink stops the reader through `cancel`.
  void deliver(platform::PtyReadCancel& cancel) {
    PtyOutputSink& sink = *sink_;
    for (;;) {
      Item item = take();
      switch (item.kind) {
        case Item::Text:
          if (!sink.output(std::move(item.text))) {
            stop();
            cancel.cancel();
            return;
          }
          break;
        case Item::Failure: {
          auto answer = sink.read_failed(item.text);
          std::lock_guard lock(mutex_);
          answer_ = answer;
          changed_.notify_all();
          break;
        }
        case Item::End:
          sink.ended();
          return;
        case Item::Abandoned:
          return;
      }
    }
  }
  // Before any read, or once the reader has stopped: the sink's thread ends without a word to
  // the sink.
  void abandon() { (void)push({Item::Abandoned, {}}); }

 private:
  struct Item {
    enum Kind { Text, Failure, End, Abandoned } kind;
    std::string text;  // the piece, or the cause of the failure
  };

  bool push(Item item) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return items_.size() < kMostWaiting || stopped_; });
    if (stopped_) return false;
    items_.push_back(std::move(item));
    bool wake = sink_waiting_;
    lock.unlock();
    if (wake) changed_.notify_all();
    return true;
  }
  Item take() {
    std::unique_lock lock(mutex_);
    sink_waiting_ = true;
    changed_.wait(lock, [&] { return !items_.empty(); });
    sink_waiting_ = false;
    Item item = std::move(items_.front());
    items_.pop_front();
    bool wake = items_.size() + 1 == kMostWaiting;
    lock.unlock();
    if (wake) changed_.notify_all();
    return item;
  }
  void stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    changed_.notify_all();
  }
  // The sink's thread has handed over every piece before and waits for the next, so the sink
  // is the reader's until it puts something here again.
  bool sink_idle() {
    std::lock_guard lock(mutex_);
    return sink_waiting_ && items_.empty() && !stopped_;
  }

  const std::shared_ptr<PtyOutputSink> sink_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Item> items_;
  bool sink_waiting_ = false;
  bool stopped_ = false;  // the sink takes nothing more
  std::optional<PtyOutputSink::AfterError> answer_;
};

void read_output(platform::PtyReader reader, std::shared_ptr<ReadHandoff> handoff) {
  utf8::StreamDecoder decoder;
  std::vector<char> buffer(kReadSize);
  for (;;) {
    // Held-back bytes of a split character count towards the read that completes them, so one
    // piece still covers at most kReadSize bytes of output.
    auto n = reader.read(buffer.data(), kReadSize - decoder.held_back());
    if (n && *n > 0) {
      std::string text = decoder.decode(std::string_view(buffer.data(), *n));
      if (!text.empty() && !handoff->put(std::move(text))) return;
      continue;
    }
    if (!n) {
      auto next = handoff->put_failure(n.error());
      if (next == PtyOutputSink::AfterError::ReadAgain) continue;
      if (next == PtyOutputSink::AfterError::Stop) {
        handoff->put_end();
        return;
      }
    }
    break;
  }
  std::string rest = decoder.finish();
  if (!rest.empty() && !handoff->put(std::move(rest))) return;
  handoff->put_end();
}

void deliver_output(std::shared_ptr<ReadHandoff> handoff, std::shared_ptr<platform::PtyReadCancel> cancel) {
  handoff->deliver(*cancel);
}

}  // namespace

PtySession::PtySession(platform::Pty pty, platform::UniqueFd writer, platform::PtyReader reader,
                       std::shared_ptr<platform::Child> child)
    : pty_(std::move(pty)),
      writer_(std::move(writer)),
      reader_(std::move(reader)),
      cancel_reader_(reader_->canceller()),
      child_(std::move(child)) {}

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
  return std::unique_ptr<PtySession>(
      new PtySession(std::move(*pty), std::move(*writer), std::move(*reader), std::move(*child)));
}

Result<void> PtySession::read_into(std::shared_ptr<PtyOutputSink> sink) {
  auto handoff = std::make_shared<ReadHandoff>(std::move(sink));
  bool delivering = false;
  try {
    std::thread(deliver_output, handoff, cancel_reader_).detach();
    delivering = true;
    std::thread(read_output, std::move(*reader_), handoff).detach();
  } catch (const std::system_error& e) {
    if (delivering) handoff->abandon();
    // Without a reader the program would run unseen. The thread's failure is what the
    // caller reports; a kill that fails too leaves nothing more to try.
    (void)child_->kill();
    return fail(fmt::format("Failed to spawn reader thread: {}", os_error_text(e.code())));
  }
  reader_.reset();
  return {};
}

void PtySession::stop_reading() { cancel_reader_->cancel(); }

Result<void> PtySession::write(std::string_view data) { return platform::write_to_pty(writer_.get(), data); }

Result<void> PtySession::resize(platform::PtySize size) { return pty_.resize(size); }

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
