/*
 * Checks a JSON parser for call bodies that stores long arrays of plain byte values as binary
 * nodes instead of JSON arrays. The plain parser serves as the reference: read back through
 * json_read, the result must equal what Json::parse gives for the same text. The tests cover the
 * length at which the conversion starts, elements that prevent it, repeated keys and malformed
 * text.
 */
#include "core/call_body.hpp"

#include <gtest/gtest.h>

#include "core/json_read.hpp"

namespace orbin {
namespace {

// Writes n values from 0 to 255 as JSON text; n = 3 with salt 0 gives "[0,37,74]". Different salts
// give different arrays, and the blanks and line break around every seventh comma check that
// whitespace between elements is accepted.
std::string byte_array_text(std::size_t n, std::size_t salt = 0) {
  std::string text = "[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i) text += i % 7 ? "," : " ,\n ";
    text += std::to_string((i * 37 + salt) % 256);
  }
  return text + "]";
}

Json plain_parse(const std::string& text) { return Json::parse(text); }

TEST(CallBody, LongByteArraysBecomeBinaryAndReadAsTheSameValue) {
  const std::size_t n = kBinaryArrayMinimum;
  // The strings "a" and "s" contain what looks like an array, the second after an escaped quote,
  // so a scan that loses track of string boundaries would fail here. "short" is one element below
  // the limit and has to stay an array.
  std::string text = R"({"a":"[1,2,3]","content":)" + byte_array_text(n) + R"(,"nested":[[0],)" +
                     byte_array_text(n, 5) + R"(],"short":)" + byte_array_text(n - 1) + R"(,"s":"x\"[0,1]"})";
  auto parsed = parse_call_body(text);
  ASSERT_TRUE(parsed);
  EXPECT_TRUE((*parsed)["content"].is_binary());
  EXPECT_TRUE((*parsed)["nested"][0].is_array());
  EXPECT_TRUE((*parsed)["nested"][1].is_binary());
  EXPECT_TRUE((*parsed)["short"].is_array());
  EXPECT_EQ((*parsed)["a"], "[1,2,3]");
  EXPECT_EQ((*parsed)["s"], "x\"[0,1]");

  Json expected = plain_parse(text);
  EXPECT_EQ(*json_read::read<Json>(*parsed), expected) << "the untyped reader gives arrays back";
  EXPECT_EQ(*json_read::read<Bytes>((*parsed)["content"]), *json_read::read<Bytes>(expected["content"]));
  EXPECT_EQ(*json_read::read<std::vector<std::uint32_t>>((*parsed)["content"]),
            *json_read::read<std::vector<std::uint32_t>>(expected["content"]));
  EXPECT_EQ(*json_read::read<std::vector<std::vector<std::uint8_t>>>((*parsed)["nested"]),
            *json_read::read<std::vector<std::vector<std::uint8_t>>>(expected["nested"]));
}

TEST(CallBody, ArraysThatAreNotPlainBytesStayJson) {
  // All of these except "01" are valid JSON, but none is a plain byte value, so one at the end of
  // a long array must undo the conversion. "01" is refused outright for its leading zero.
  for (std::string element : {"256", "01", "1.0", "-1", "1e2", "\"1\"", "null"}) {
    std::string text = "{\"x\":" + byte_array_text(kBinaryArrayMinimum);
    // The text ends with "]" at this point, so the element lands just before the bracket.
    text.insert(text.size() - 1, "," + element);
    text += "}";
    auto parsed = parse_call_body(text);
    ASSERT_EQ(parsed.has_value(), element != "01") << element;
    if (parsed) {
      EXPECT_TRUE((*parsed)["x"].is_array()) << element;
      EXPECT_EQ(*parsed, plain_parse(text));
    }
  }
}

TEST(CallBody, DuplicateKeysAndTopLevelArrays) {
  // The two salts make the arrays differ, so keeping the wrong one of the repeated keys would
  // show.
  std::string first = byte_array_text(kBinaryArrayMinimum, 1), second = byte_array_text(kBinaryArrayMinimum, 2);
  std::string text = "{\"k\":" + first + ",\"k\":" + second + "}";
  auto parsed = parse_call_body(text);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*json_read::read<Json>(*parsed), plain_parse(text));

  auto top = parse_call_body(first);
  ASSERT_TRUE(top && top->is_binary());
  EXPECT_EQ(*json_read::read<Json>(*top), plain_parse(first));
}

TEST(CallBody, MalformedTextIsRefused) {
  for (std::string text :
       std::vector<std::string>{"", "{", "[1,2", "{\"a\":" + byte_array_text(kBinaryArrayMinimum), "{} x"})
    EXPECT_FALSE(parse_call_body(text)) << text;
  // A trailing comma after a converted array is still an error: the handling of byte arrays must
  // not loosen the grammar around them.
  EXPECT_FALSE(parse_call_body("{\"a\":" + byte_array_text(kBinaryArrayMinimum) + ",}"));
}

}  // namespace
}  // namespace orbin
