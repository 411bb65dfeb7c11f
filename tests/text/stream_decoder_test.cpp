/*
 * Checks that UTF-8 text cut at arbitrary bytes is put together again, first with
 * utf8::StreamDecoder fed by hand, then with platform::read_text_stream reading a pipe that a
 * second thread fills.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "platform/fd.hpp"
#include "text/utf8.hpp"

namespace orbin {
namespace {

const std::string kReplacement = "\xEF\xBF\xBD";

TEST(StreamDecoderTest, CharactersSplitAcrossPiecesArriveWhole) {
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    std::string expected;
  } cases[] = {
      {"euro split 1+2",
       {"a\xE2",
        "\x82\xAC"
        "b"},
       "a\xE2\x82\xAC"
       "b"},
      {"euro split 2+1", {"\xE2\x82", "\xAC"}, "\xE2\x82\xAC"},
      {"emoji one byte at a time", {"\xF0", "\x9F", "\x98", "\x80"}, "\xF0\x9F\x98\x80"},
      {"invalid byte",
       {"a\xFF"
        "b"},
       "a" + kReplacement + "b"},
      {"overlong form", {"\xC0\x80"}, kReplacement + kReplacement},
      {"surrogate", {"\xED\xA0\x80"}, kReplacement + kReplacement + kReplacement},
      {"held bytes that never complete", {"\xE2\x82", "x"}, kReplacement + "x"},
      {"incomplete at the end of the stream", {"ok\xF0\x9F\x98"}, "ok" + kReplacement},
      {"stray continuation byte", {"\x80", "a"}, kReplacement + "a"},
  };
  for (const auto& c : cases) {
    utf8::StreamDecoder decoder;
    std::string out;
    for (const auto& p : c.pieces) out += decoder.decode(p);
    // Turns a tail that can no longer be completed into one replacement character: F0 9F 98 gives
    // one, not three.
    out += decoder.finish();
    EXPECT_EQ(out, c.expected) << c.name;
    EXPECT_EQ(decoder.held_back(), 0u) << c.name;
  }
}

TEST(StreamDecoderTest, ReadTextStreamKeepsPiecesWithinTheReadSize) {
  // Multi-byte text pushed through a pipe in awkward slices comes out whole, and no piece
  // covers more input bytes than one read may take.
  std::string text;
  // Ten bytes a round against slices of seven, so the cuts fall at changing places inside the
  // characters.
  for (int i = 0; i < 2000; ++i) text += "a\xE2\x82\xAC\xF0\x9F\x98\x80\xC3\xA9";
  auto pipe = platform::make_pipe();
  ASSERT_TRUE(pipe);
  // Runs beside the reader, since 20000 bytes may be more than the pipe holds and a write would
  // then block. After release() the closing is up to the thread.
  std::thread writer([&, fd = pipe->write.release()] {
    for (std::size_t pos = 0; pos < text.size(); pos += 7) {
      auto n = std::min<std::size_t>(7, text.size() - pos);
      (void)platform::write_all(fd, std::string_view(text).substr(pos, n));
    }
    // The reader sees the end of the stream only once the write end is closed.
    close(fd);
  });
  std::string joined;
  std::size_t largest = 0;
  platform::read_text_stream(pipe->read.get(), 64, [&](std::string piece) {
    largest = std::max(largest, piece.size());
    EXPECT_TRUE(utf8::is_valid(piece));
    joined += piece;
  });
  writer.join();
  EXPECT_EQ(joined, text);
  // The text is valid throughout, so a piece is as long as the input it covers.
  EXPECT_LE(largest, 64u);
}

}  // namespace
}  // namespace orbin
