// Whole files read as UTF-8 text or refused with the one cause every such reader answers.
#include "platform/file_io.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>

#include "support/temp_dir.hpp"

namespace orbin::platform {
namespace {

using orbin::testing::TempDir;

// Each case runs through both read_utf8_file and read_utf8_fd, so the two readers are held to one
// answer. A byte order mark stays in the text, while a lone 0xE9 and a three-byte sequence cut
// after two bytes are refused.
TEST(Utf8FileReader, TextOnlyWhenItIsUtf8AndEveryOtherCauseAsTheReadGivesIt) {
  TempDir t;
  struct Case {
    const char* name;
    std::string content;
    std::size_t limit;
    std::string answer;  // the text, or "error: " and the cause
  };
  const Case cases[] = {
      {"plain", "héllo\n", 64, "héllo\n"},
      {"empty", "", 64, ""},
      {"bom", "\xEF\xBB\xBFx", 64, "\xEF\xBB\xBFx"},
      {"latin1", "caf\xE9", 64, "error: stream did not contain valid UTF-8"},
      {"cut", "ab\xE2\x82", 64, "error: stream did not contain valid UTF-8"},
      {"big", std::string(100, 'x'), 10, "error: file is too large to read into memory (the limit is 10 bytes)"},
  };
  // Folds text and cause into one string, so a single comparison covers either outcome.
  auto answer = [](const Result<std::string>& text) { return text ? *text : "error: " + text.error(); };
  for (const auto& c : cases) {
    std::string path = t.write(c.name, c.content);
    EXPECT_EQ(answer(read_utf8_file(path, c.limit)), c.answer) << c.name;
    // A descriptor opened anew starts at offset 0, whatever the read by path consumed.
    auto fd = open_file(path, O_RDONLY);
    ASSERT_TRUE(fd);
    EXPECT_EQ(answer(read_utf8_fd(fd->get(), c.limit)), c.answer) << c.name;
  }
  EXPECT_EQ(answer(read_utf8_file(t.at("missing"), 64)), "error: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace orbin::platform
