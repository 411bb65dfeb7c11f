/*
 * Checks ASCII lower-casing of a 19-byte text against a rule worked out byte by byte in the test.
 */
#include "text/unicode.hpp"

#include <gtest/gtest.h>

#include <string>

namespace orbin {
namespace {

TEST(LowerAscii, LowersExactlyAToZAtEveryOffset) {
  for (int c = 0; c < 256; ++c) {
    // The bytes count up from c and wrap after 255, so each value turns up at each offset.
    std::string in(19, 'Q');
    for (std::size_t at = 0; at < in.size(); ++at) in[at] = static_cast<char>((c + at) % 256);
    std::string out(in.size(), '\0');
    unicode::lower_ascii(in, out.data());
    for (std::size_t i = 0; i < in.size(); ++i) {
      auto b = static_cast<unsigned char>(in[i]);
      unsigned char expected = b >= 'A' && b <= 'Z' ? b + 32 : b;
      ASSERT_EQ(static_cast<unsigned char>(out[i]), expected) << "byte " << int(b) << " at " << i;
    }
  }
}

}  // namespace
}  // namespace orbin
