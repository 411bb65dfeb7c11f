#pragma once
// What an extension writes to its WASI standard output and error. Never the editor's own
// descriptors: a write can never wait on a pipe nobody reads, and nothing an extension prints
// passes for the editor's output (orbin-invoke's answer, say). Each stream is a small in-memory
// pipe cut into lines for the extension's log; a line longer than the pipe holds is cut there
// and the rest of it dropped.
#include <wasmtime.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace orbin::wasm {

enum class GuestStream { Stdout, Stderr };

// "stdout", "stderr".
std::string_view stream_name(GuestStream stream);

class GuestOutput {
 public:
  // Takes each line without its line ending, as UTF-8 (what is not becomes U+FFFD).
  using LineSink = std::function<void(GuestStream, std::string line)>;

  // The most of one line a stream holds; a cut line ends in "…".
  static constexpr std::size_t kMaxLineBytes = 16 * 1024;

  explicit GuestOutput(LineSink sink) : sink_(std::move(sink)) {}
  // A last line without its line feed still goes.
  ~GuestOutput();
  GuestOutput(const GuestOutput&) = delete;
  GuestOutput& operator=(const GuestOutput&) = delete;

  void write(GuestStream stream, std::string_view bytes);

 private:
  struct Pipe {
    std::string line;
    bool cut = false;  // the rest of this line is dropped
  };
  void finish(GuestStream stream, Pipe& pipe);

  LineSink sink_;
  Pipe pipes_[2];
};

// Gives the store of `context` its WASI context, whose standard output and error are its own: a
// GuestOutput the store owns, whose lines go to `sink`, or nowhere without one.
Result<void> set_wasi_context(wasmtime_context_t* context, GuestOutput::LineSink sink);

}  // namespace orbin::wasm
