#include "core/json_args.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "core/json_read.hpp"

namespace orbin {
namespace {

TEST(CallArguments, ByteArraysUnderTheArgumentObjectBecomeBinary) {
  auto parsed = parse_call_arguments(R"({"path":"a","content":[0,1,255],"mixed":[1,256,2],"list":["x"],)"
                                     R"("nested":{"data":[1,2]},"pairs":[[1,2],[3,4]],"empty":[]})");
  ASSERT_TRUE(parsed) << parsed.error();
  const Json& j = *parsed;
  EXPECT_TRUE(j["content"].is_binary());
  EXPECT_EQ(json_read::read<Bytes>(j["content"]).value(), (Bytes{0, 1, 255}));
  // Collection stops at the first element that is not a byte, keeping every element.
  EXPECT_EQ(j["mixed"], Json::parse("[1,256,2]"));
  EXPECT_EQ(json_read::read<Bytes>(j["mixed"]).error(), "invalid value: integer `256`, expected u8");
  EXPECT_EQ(j["list"], Json::parse(R"(["x"])"));
  EXPECT_TRUE(j["nested"]["data"].is_array()) << "only values of the argument object are collected";
  EXPECT_EQ(j["pairs"], Json::parse("[[1,2],[3,4]]"));
  EXPECT_TRUE(j["empty"].is_array());
  // A binary value still reads as a list of numbers and is described as a sequence.
  EXPECT_EQ((json_read::read<std::vector<std::uint32_t>>(j["content"]).value()),
            (std::vector<std::uint32_t>{0, 1, 255}));
  EXPECT_EQ(json_read::read<std::string>(j["content"]).error(), "invalid type: sequence, expected a string");
}

TEST(CallArguments, OtherDocumentsParseAsUsual) {
  EXPECT_EQ(*parse_call_arguments("[1,2]"), Json::parse("[1,2]"));
  EXPECT_EQ(*parse_call_arguments("null"), Json(nullptr));
  EXPECT_EQ(*parse_call_arguments(R"({"a":{"b":[true,null,1.5]},"a2":-1})"),
            Json::parse(R"({"a":{"b":[true,null,1.5]},"a2":-1})"));
  auto dup = parse_call_arguments(R"({"k":1,"k":2})");
  EXPECT_EQ((*dup)["k"], 2) << "the last of duplicate keys wins";
  auto bad = parse_call_arguments(R"({"a":)");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("parse error"), std::string::npos);
  // A number too large for a double is refused like any other fault, never thrown.
  for (const char* text : {R"({"a":1e400})", R"({"c":[1,2],"a":-1e400})"}) {
    auto overflow = parse_call_arguments(text);
    ASSERT_FALSE(overflow) << text;
    EXPECT_NE(overflow.error().find("number overflow"), std::string::npos) << overflow.error();
  }
}

TEST(CallArguments, KeysRepeatedInsideAnArgumentAreNoted) {
  struct Case {
    std::string text;
    std::vector<RepeatedKey> repeated;
  } cases[] = {
      {R"({"r":{"a":1,"b":2,"a":3}})", {{"r", "a"}}},
      {R"({"r":{"a":1,"a":2,"a":3},"s":{"b":[1,2],"b":null}})", {{"r", "a"}, {"s", "b"}}},
      // A repeated argument key keeps the last value and is no repeat inside one object.
      {R"({"r":{"a":1},"r":{"a":2}})", {}},
      // Only an argument's own object counts: not the top level, arrays or deeper objects.
      {R"({"k":1,"k":2,"l":[{"a":1,"a":2}],"m":{"n":{"a":1,"a":2}}})", {}},
      {R"({"c":[1,2,3],"r":{"a":[0,1],"a":[2]}})", {{"r", "a"}}},
  };
  for (const auto& c : cases) {
    std::vector<RepeatedKey> repeated;
    auto parsed = parse_call_arguments(c.text, &repeated);
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(*parsed, *parse_call_arguments(c.text)) << c.text;
    EXPECT_EQ(repeated, c.repeated) << c.text;
  }
}

std::string byte_array_text(std::size_t n, std::size_t salt = 0) {
  std::string text = "[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i) text += i % 7 ? "," : " ,\n ";
    text += std::to_string((i * 37 + salt) % 256);
  }
  return text + "]";
}

TEST(CallArguments, LongByteArraysInAnySpellingReadAsTheSameValue) {
  const std::size_t n = 5000;
  std::string text = R"({"a":"[1,2,3]","content":)" + byte_array_text(n) + R"(,"nested":[[0],)" + byte_array_text(n, 5) +
                     R"(],"s":"x\"[0,1]","tail":)" + byte_array_text(3, 9) + "}";
  auto parsed = parse_call_arguments(text);
  ASSERT_TRUE(parsed) << parsed.error();
  Json expected = Json::parse(text);
  EXPECT_TRUE((*parsed)["content"].is_binary());
  EXPECT_TRUE((*parsed)["tail"].is_binary());
  EXPECT_EQ((*parsed)["a"], "[1,2,3]");
  EXPECT_EQ((*parsed)["s"], "x\"[0,1]");
  EXPECT_EQ((*parsed)["nested"], expected["nested"]);
  EXPECT_EQ(json_read::read<Bytes>((*parsed)["content"]).value(), json_read::read<Bytes>(expected["content"]).value());
  EXPECT_EQ(json_read::read<Json>((*parsed)["tail"]).value(), expected["tail"]) << "untyped readers see the array";
}

TEST(CallArguments, DenseArraysOutgrowTheFirstEstimate) {
  // Two characters a value: more values than the text-based first estimate holds.
  std::string zeros = "[0";
  for (int i = 1; i < 100000; ++i) zeros += ",0";
  auto parsed = parse_call_arguments("{\"c\":" + zeros + "]}");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(json_read::read<Bytes>((*parsed)["c"]).value(), Bytes(100000, 0));
}

TEST(CallArguments, ElementsThatAreNotPlainBytesKeepTheArray) {
  for (std::string element : {"256", "1.0", "-1", "1e2", "\"1\"", "null", "1000"}) {
    std::string text = "{\"x\":" + byte_array_text(300);
    text.insert(text.size() - 1, "," + element);
    text += "}";
    auto parsed = parse_call_arguments(text);
    ASSERT_TRUE(parsed) << element;
    EXPECT_TRUE((*parsed)["x"].is_array()) << element;
    EXPECT_EQ(*parsed, Json::parse(text)) << element;
  }
}

TEST(CallArguments, DuplicateKeysAndFaultsAfterAByteArray) {
  std::string first = byte_array_text(300, 1), second = byte_array_text(300, 2);
  auto dup = parse_call_arguments("{\"k\":" + first + ",\"k\":" + second + "}");
  ASSERT_TRUE(dup);
  EXPECT_EQ(json_read::read<Bytes>((*dup)["k"]).value(), json_read::read<Bytes>(Json::parse(second)).value());

  std::string bad = "{\"k\":" + first + ",}";
  auto refused = parse_call_arguments(bad);
  ASSERT_FALSE(refused);
  std::string plain_error;
  try {
    Json reparsed = Json::parse(bad);
  } catch (const Json::parse_error& e) {
    plain_error = e.what();
  }
  EXPECT_EQ(refused.error(), plain_error) << "positions refer to the text as sent";
  EXPECT_FALSE(parse_call_arguments("{\"k\":[01]}"));
  EXPECT_FALSE(parse_call_arguments("{\"k\":" + first));
}

TEST(CallArguments, CutTextIsReadWithinItsBounds) {
  // Texts that stop right after a comma, held in buffers of exactly their size so that a read
  // past the end is seen by the address checker rather than landing on a terminator.
  for (std::string_view text : {R"({"a":[1, 2 ,)" "\n" R"(3],[0,2,3,2,)", R"({"a":[1,2,3,4,5,)", R"({"a":[9,99,)"}) {
    auto exact = std::make_unique<char[]>(text.size());
    std::memcpy(exact.get(), text.data(), text.size());
    auto parsed = parse_call_arguments(std::string_view(exact.get(), text.size()));
    EXPECT_FALSE(parsed) << text;
  }
}

}  // namespace
}  // namespace orbin
