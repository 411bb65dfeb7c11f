/*
 * Pins down two ways of handling bad UTF-8: validate() names the first fault and its index, and
 * decode_lossy() puts U+FFFD in place of each faulty piece.
 */
#include "text/utf8.hpp"

#include <gtest/gtest.h>

namespace orbin {
namespace {

TEST(Utf8, StrictValidationDescribesTheFirstFault) {
  struct Case {
    std::string bytes;
    const char* description;  // empty when valid
  };
  // The length counts the bytes that could still begin a sequence. In E2 82 followed by a bracket
  // the first two could, so it is 2; after ED just 80 to 9F may follow, so A0 leaves 1. When the
  // text ends too soon, the fault is called incomplete instead.
  const Case cases[] = {
      {"plain ascii", ""},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", ""},
      {"ab\xFF", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"\xC0\xAF", "invalid utf-8 sequence of 1 bytes from index 0"},          // overlong lead
      {"x\xE0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 1"},     // overlong 3-byte
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},      // surrogate
      {"\xE2\x82(", "invalid utf-8 sequence of 2 bytes from index 0"},         // broken third byte
      {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // above U+10FFFF
      {"ok\xE2\x82", "incomplete utf-8 byte sequence from index 2"},           // cut at the end
      {"\xF0\x9F\x98", "incomplete utf-8 byte sequence from index 0"},
  };
  for (const auto& c : cases) {
    auto e = utf8::validate(c.bytes);
    EXPECT_EQ(e ? e->describe() : "", c.description) << c.bytes;
  }
}

TEST(Utf8, LossyDecodingReplacesEachMaximalSubpartOnce) {
  // The three UTF-8 bytes of U+FFFD. F0 9F 98, cut short, gives it once, ED A0 80 three times.
  const std::string r = "\xEF\xBF\xBD";
  EXPECT_EQ(utf8::decode_lossy("abc"), "abc");
  EXPECT_EQ(utf8::decode_lossy("a\xFF"
                               "b"),
            "a" + r + "b");
  EXPECT_EQ(utf8::decode_lossy("\xE2\x82(x"), r + "(x") << "a truncated sequence is one subpart";
  EXPECT_EQ(utf8::decode_lossy("\xF0\x9F\x98"), r);
  EXPECT_EQ(utf8::decode_lossy("\xC0\xAF"), r + r) << "bytes that can never start a sequence stand alone";
  EXPECT_EQ(utf8::decode_lossy("\xED\xA0\x80"), r + r + r);
  // The Unicode standard's own example of maximal subparts.
  EXPECT_EQ(utf8::decode_lossy("\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64"),
            "a" + r + r + r + "b" + r + "c" + r + r + "d");
}

}  // namespace
}  // namespace orbin
