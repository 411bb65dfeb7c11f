/*
 * Drives the logger commands through a command harness and checks their answers and the bytes that
 * reach real files in a temporary folder. The fixture registers one logger store with the harness,
 * so loggers made within a test share it. Tests first create a logger, then use the id it answered
 * to write, change the level, flush or drop, and finally read the file back.
 */
#include "commands/logging.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "sessions/loggers.hpp"
#include "support/harness.hpp"
#include "support/temp_dir.hpp"

namespace orbin {
namespace {

using testing::CommandHarness;

class LoggingTest : public ::testing::Test {
 protected:
  LoggingTest() { harness.manage(std::make_shared<sessions::LoggerStore>()); }

  std::string create(const std::string& name, const std::string& file, std::uint32_t level) {
    // The answer text is JSON, so the id arrives quoted and is parsed back to a plain string. A
    // failed answer is reported but does not stop the helper, which still goes on to parse the
    // text.
    auto answer = harness.call(
        "log_create_logger",
        {{"name", name}, {"filepath", file}, {"rotating", false}, {"donotUseFormatters", true}, {"level", level}});
    EXPECT_TRUE(answer.ok) << answer.text;
    return Json::parse(answer.text).get<std::string>();
  }
  testing::Answer write(const std::string& id, std::uint32_t level, const std::string& message) {
    return harness.call("log_write", {{"loggerId", id}, {"level", level}, {"message", message}});
  }
  std::string content(const std::string& file) {
    // Binary mode keeps the bytes as written. A file that cannot be opened reads as an empty
    // string.
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  CommandHarness harness;
  testing::TempDir dir;
};

// Creating a logger makes the parent folders but not the file, which appears with the first
// message that passes the level. The number in an id goes up whatever the name is: "main" gets 1
// and the empty name gets 2.
TEST_F(LoggingTest, IdsCountAcrossNamesAndLinesAreWrittenVerbatim) {
  std::string file = dir.at("deep/folder/app.log");
  EXPECT_EQ(create("main", file, 2), "log-main-1");
  EXPECT_EQ(create("", file, 0), "log--2");
  EXPECT_TRUE(std::filesystem::is_directory(dir.at("deep/folder")));
  EXPECT_FALSE(std::filesystem::exists(file));

  EXPECT_EQ(write("log-main-1", 1, "below the level").text, "null");
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(write("log-main-1", 2, "abc").text, "null");
  // An empty message still produces its newline, hence the blank line in the expected content.
  EXPECT_EQ(write("log-main-1", 9, "").text, "null");
  EXPECT_EQ(write("log--2", 0, "two\nlines").text, "null");
  EXPECT_EQ(content(file), "abc\n\ntwo\nlines\n");

  EXPECT_EQ(harness.call("log_set_level", {{"loggerId", "log-main-1"}, {"level", 5}}).text, "null");
  write("log-main-1", 4, "dropped");
  EXPECT_EQ(harness.call("log_set_level", {{"loggerId", "log-main-1"}, {"level", 0}}).text, "null");
  write("log-main-1", 0, "kept");
  EXPECT_EQ(content(file), "abc\n\ntwo\nlines\nkept\n");
  EXPECT_EQ(harness.call("log_flush", {{"loggerId", "log-main-1"}}).text, "null");
}

TEST_F(LoggingTest, UnknownIdsAndDrop) {
  auto id = create("x", dir.at("x.log"), 0);
  EXPECT_EQ(harness.call("log_drop", {{"loggerId", id}}).text, "null");
  // Dropping an id twice, or one that was never given out, still answers null, unlike the commands
  // below.
  EXPECT_EQ(harness.call("log_drop", {{"loggerId", id}}).text, "null");
  EXPECT_EQ(harness.call("log_drop", {{"loggerId", "never"}}).text, "null");
  for (const auto& [name, args] :
       std::vector<std::pair<std::string, Json>>{{"log_write", {{"loggerId", id}, {"level", 0}, {"message", "m"}}},
                                                 {"log_set_level", {{"loggerId", id}, {"level", 0}}},
                                                 {"log_flush", {{"loggerId", id}}}}) {
    auto answer = harness.call(name, args);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.text, "logger not found") << name;
  }
}

TEST_F(LoggingTest, AFolderThatCannotBeMadeGivesTheOpenError) {
  // A plain file stands where the log's folder would have to be. Creation still hands out an id,
  // and the error only surfaces on the first write.
  dir.write("plain-file", "");
  auto id = create("blocked", dir.at("plain-file/app.log"), 0);
  EXPECT_EQ(id, "log-blocked-1");
  auto answer = write(id, 0, "m");
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.text, "open log: Not a directory (os error 20)");
  // The explicit length 2 keeps the nul byte in the path. Had the path been cut at the nul, a.log
  // would have been created.
  auto nul = create("nul", dir.at("a.log") + std::string("\0b", 2), 0);
  EXPECT_EQ(write(nul, 0, "m").text, "open log: nul byte found in provided data");
  EXPECT_FALSE(std::filesystem::exists(dir.at("a.log")));
}

TEST_F(LoggingTest, TwoLoggersOnOneFileInterleaveWholeLines) {
  std::string file = dir.at("shared.log");
  auto a = create("a", file, 0), b = create("b", file, 0);
  // Two threads write 200 lines each, so 400 are expected. A torn write would leave a line that
  // equals neither pattern.
  std::string line_a(3000, 'a'), line_b(3000, 'b');
  auto writer = [&](const std::string& id, const std::string& line) {
    return std::thread([&, id] {
      for (int i = 0; i < 200; ++i) write(id, 0, line);
    });
  };
  auto ta = writer(a, line_a), tb = writer(b, line_b);
  ta.join();
  tb.join();
  std::istringstream in(content(file));
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    EXPECT_TRUE(line == line_a || line == line_b);
    ++count;
  }
  EXPECT_EQ(count, 400);
}

TEST_F(LoggingTest, EveryArgumentIsRequired) {
  auto answer = harness.call("log_create_logger",
                             {{"name", "n"}, {"filepath", dir.at("f")}, {"donotUseFormatters", true}, {"level", 1}});
  EXPECT_EQ(answer.text,
            "invalid args `rotating` for command `log_create_logger`: command log_create_logger missing required key "
            "rotating");
}

}  // namespace
}  // namespace orbin
