#include "terminal/pty_session.hpp"

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "core/os_error.hpp"
#include "terminal/shells.hpp"
#include "text/utf8.hpp"

namespace orbin::terminal {
namespace {

// At most this much output per piece handed to a sink, so that one stays small.
constexpr std::size_t kReadSize = 8192;

// Reads on their way from the reader thread to the thread that hands them to the sink, one
// piece a read, in order. The reader reads into one of a few fixed buffers and hands it over as
// it is: decoding and the sink's work happen on the other thread, so between two reads the
// reader only puts the buffer in line and the pty sets the pace rather than the sink. It waits
// only when every buffer waits for the sink (a sink that holds its pieces back then holds the
// program back, as before).
//
// A short read while the sink's thread waits for work the reader gives to the sink itself: it
// is ahead of the program then, and waking the other thread for every one of a stream of short
// reads (a cooked terminal's lines) cost more than the sink's work. A long read means more
// output is waiting, so it goes to the sink's thread and the reader back to read.
//
// In a flood the sink's thread is faster than the pty, so it would wait for every read and the
// reader would wake it for every one: a futex call and a wake-up of another processor between
// two reads. After a long piece it therefore naps briefly instead of waiting to be woken, and
// takes what came meanwhile; only when a nap finds nothing does it wait again.
class ReadHandoff {
 public:
  static constexpr std::size_t kBuffers = 16;
  static constexpr std::size_t kShortRead = kReadSize / 8;
  // A read leaves room for the bytes of a character split by the read before, which the decoder
  // holds back and puts in front: a piece covers at most kReadSize bytes of output.
  static constexpr std::size_t kReadRoom = kReadSize - utf8::kMostHeldBack;
  // A few reads of a flood; short beside what the page takes for one delivery. A machine
  // whose pty runs slowly (a busy host) brings a read every few hundred microseconds, and one
  // nap would find nothing: the sink's thread naps several times before it waits to be woken.
  static constexpr std::chrono::microseconds kNap{150};
  static constexpr int kNapsBeforeWaiting = 8;

  explicit ReadHandoff(std::shared_ptr<PtyOutputSink> sink)
      : sink_(std::move(sink)), buffers_(std::make_unique<char[]>(kBuffers * kReadRoom)) {}

  // The reader's side. The buffer to read the next piece into, waiting while all of them wait
  // for the sink; null once the sink has stopped taking output.
  char* buffer() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return queued_buffers_ < kBuffers || stopped_; });
    if (stopped_) return nullptr;
    return &buffers_[next_buffer_ * kReadRoom];
  }
  // Hands over the `n` bytes read into buffer(). False once the sink has stopped.
  bool put(std::size_t n) {
    if (n < kShortRead && sink_idle()) {
      std::string text = decoder_.decode(std::string_view(&buffers_[next_buffer_ * kReadRoom], n));
      if (text.empty() || sink_->output(std::move(text))) return true;
      abandon();
      return false;
    }
    Item item{Item::Text, {}, next_buffer_, n};
    if (!push(std::move(item))) return false;
    next_buffer_ = (next_buffer_ + 1) % kBuffers;
    return true;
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
  // The output has ended; `finish` gives the held-back bytes of a split character to the sink
  // first, as replacement characters.
  void put_end(bool finish) { (void)push({finish ? Item::End : Item::Stop, {}}); }

  // The sink's side, until the end: false from the sink stops the reader through `cancel`.
  void deliver(platform::PtyReadCancel& cancel) {
    PtyOutputSink& sink = *sink_;
    bool flooding = false;
    for (;;) {
      Item item = take(flooding);
      switch (item.kind) {
        case Item::Text: {
          flooding = item.size >= kShortRead;
          std::string text = decoder_.decode(std::string_view(&buffers_[item.buffer * kReadRoom], item.size));
          give_back_buffer();
          if (!text.empty() && !sink.output(std::move(text))) {
            stop();
            cancel.cancel();
            return;
          }
          break;
        }
        case Item::Failure: {
          auto answer = sink.read_failed(item.cause);
          std::lock_guard lock(mutex_);
          answer_ = answer;
          changed_.notify_all();
          break;
        }
        case Item::End: {
          std::string rest = decoder_.finish();
          if (!rest.empty() && !sink.output(std::move(rest))) {
            stop();
            return;
          }
          sink.ended();
          return;
        }
        case Item::Stop:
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
    // End: the output ended; Stop: it ended and the held-back bytes are left out.
    enum Kind { Text, Failure, End, Stop, Abandoned } kind;
    std::string cause;  // of a failure
    std::size_t buffer = 0;
    std::size_t size = 0;
  };

  bool push(Item item) {
    std::unique_lock lock(mutex_);
    if (stopped_) return false;
    if (item.kind == Item::Text) ++queued_buffers_;
    items_.push_back(std::move(item));
    bool wake = sink_waiting_;
    lock.unlock();
    if (wake) changed_.notify_all();
    return true;
  }
  Item take(bool flooding) {
    std::unique_lock lock(mutex_);
    for (int naps = 0; flooding && items_.empty() && naps < kNapsBeforeWaiting; ++naps) {
      lock.unlock();
      std::this_thread::sleep_for(kNap);
      lock.lock();
    }
    sink_waiting_ = true;
    changed_.wait(lock, [&] { return !items_.empty(); });
    sink_waiting_ = false;
    Item item = std::move(items_.front());
    items_.pop_front();
    return item;
  }
  // The piece has been decoded: its buffer may take a read again.
  void give_back_buffer() {
    std::unique_lock lock(mutex_);
    bool wake = queued_buffers_-- == kBuffers;
    lock.unlock();
    if (wake) changed_.notify_all();
  }
  void stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    changed_.notify_all();
  }
  // The sink's thread has handed over every piece before and waits for the next, so the sink
  // (and the decoder) are the reader's until it puts something here again.
  bool sink_idle() {
    std::lock_guard lock(mutex_);
    return sink_waiting_ && items_.empty() && !stopped_;
  }

  const std::shared_ptr<PtyOutputSink> sink_;
  // Used by whichever thread hands the sink its pieces, one at a time.
  utf8::StreamDecoder decoder_;
  const std::unique_ptr<char[]> buffers_;
  std::size_t next_buffer_ = 0;  // the reader's
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Item> items_;
  std::size_t queued_buffers_ = 0;  // handed over and not yet decoded
  bool sink_waiting_ = false;
  bool stopped_ = false;  // the sink takes nothing more
  std::optional<PtyOutputSink::AfterError> answer_;
};

void read_output(platform::PtyReader reader, std::shared_ptr<ReadHandoff> handoff) {
  for (;;) {
    char* buffer = handoff->buffer();
    if (!buffer) return;
    auto n = reader.read(buffer, ReadHandoff::kReadRoom);
    if (n && *n > 0) {
      if (!handoff->put(*n)) return;
      continue;
    }
    if (!n) {
      auto next = handoff->put_failure(n.error());
      if (next == PtyOutputSink::AfterError::ReadAgain) continue;
      if (next == PtyOutputSink::AfterError::Stop) {
        handoff->put_end(false);
        return;
      }
    }
    break;
  }
  handoff->put_end(true);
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
