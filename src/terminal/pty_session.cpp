#include "terminal/pty_session.hpp"

#include <fmt/format.h>

#include <thread>
#include <vector>

#include "core/os_error.hpp"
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
  try {
    std::thread(read_output, std::move(*reader_), std::move(sink)).detach();
  } catch (const std::system_error& e) {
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
