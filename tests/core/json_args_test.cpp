#include "core/json_args.hpp"

#include <gtest/gtest.h>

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
}

}  // namespace
}  // namespace orbin
