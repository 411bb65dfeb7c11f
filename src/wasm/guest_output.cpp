/*
 * Turns the raw bytes a guest prints into log lines. The WASI context holds a GuestOutput as an
 * opaque pointer with two C callbacks: one feeds bytes to `write`, which buffers them per stream
 * until a line feed, and the other deletes the object. Deleting it can still call the sink with
 * unfinished lines, so what the sink refers to must live until then.
 */
#include "wasm/guest_output.hpp"

#include <orbin_capi.h>

#include <cstring>

#include "text/utf8.hpp"
#include "wasm/handles.hpp"

namespace orbin::wasm {

std::string_view stream_name(GuestStream stream) { return stream == GuestStream::Stdout ? "stdout" : "stderr"; }

GuestOutput::~GuestOutput() {
  for (auto stream : {GuestStream::Stdout, GuestStream::Stderr}) {
    Pipe& pipe = pipes_[static_cast<int>(stream)];
    if (!pipe.line.empty() || pipe.cut) finish(stream, pipe);
  }
}

void GuestOutput::write(GuestStream stream, std::string_view bytes) {
  Pipe& pipe = pipes_[static_cast<int>(stream)];
  while (!bytes.empty()) {
    const void* nl = std::memchr(bytes.data(), '\n', bytes.size());
    std::size_t end = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - bytes.data()) : bytes.size();
    if (!pipe.cut) {
      // Cannot wrap, as no append exceeds the room. With 16,380 bytes held, 10 more keep 4 and set
      // `cut`; a line of exactly 16,384 is not cut.
      std::size_t room = kMaxLineBytes - pipe.line.size();
      pipe.line.append(bytes.substr(0, std::min(end, room)));
      pipe.cut = end > room;
    }
    if (!nl) break;
    finish(stream, pipe);
    bytes.remove_prefix(end + 1);
  }
}

void GuestOutput::finish(GuestStream stream, Pipe& pipe) {
  std::string line = std::move(pipe.line);
  // Done here rather than in `write`, so a "\r\n" split over two writes is still stripped. In a
  // cut line the '\r' is not the ending and stays.
  if (!pipe.cut && !line.empty() && line.back() == '\r') line.pop_back();
  bool cut = pipe.cut;
  pipe = Pipe{};
  if (!sink_) return;
  // A cut can fall inside a multibyte character, so validity is checked after it.
  if (!utf8::is_valid(line)) line = utf8::decode_lossy(line);
  if (cut) line += "…";
  try {
    sink_(stream, std::move(line));
  } catch (...) {
    // The sink runs inside a WASI call, which must not unwind; the line is lost.
  }
}

namespace {

extern "C" void take_output(void* data, std::uint32_t stream, const std::uint8_t* bytes, std::size_t length) {
  try {
    static_cast<GuestOutput*>(data)->write(stream == 1 ? GuestStream::Stdout : GuestStream::Stderr,
                                           {reinterpret_cast<const char*>(bytes), length});
  } catch (...) {
    // Out of memory for a line: it is dropped, as a line past the bound is.
  }
}

extern "C" void delete_output(void* data) { delete static_cast<GuestOutput*>(data); }

}  // namespace

Result<void> set_wasi_context(wasmtime_context_t* context, GuestOutput::LineSink sink) {
  return check(orbin_context_set_wasi(context, take_output, new GuestOutput(std::move(sink)), delete_output), "WASI");
}

}  // namespace orbin::wasm
