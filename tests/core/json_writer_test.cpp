/*
 * Checks append_json_string against the JSON library's own dump() on 2000 random strings mixing
 * quotes, backslashes, control bytes and multi-byte characters.
 */
#include "core/json_writer.hpp"

#include <gtest/gtest.h>

#include <random>

#include "core/json.hpp"

namespace orbin {
namespace {

TEST(JsonWriter, StringsAreWrittenAsTheJsonLibraryWritesThem) {
  std::mt19937 rng(3);
  const std::string pieces[] = {"a",    "\"",   "\\",   "\n", "\r",       "\t",           "\b", "\f",
                                "\x01", "\x1f", "\x7f", "/",  "\xC3\xA9", "\xE2\x82\xAC", " ",  "plain text, long"};
  for (int round = 0; round < 2000; ++round) {
    std::string s;
    for (int n = rng() % 40; n > 0; --n) s += pieces[rng() % std::size(pieces)];
    // Starting from "x" shows that the text is appended, not assigned.
    std::string out = "x";
    append_json_string(out, s);
    ASSERT_EQ(out, "x" + Json(s).dump()) << s;
  }
}

}  // namespace
}  // namespace orbin
