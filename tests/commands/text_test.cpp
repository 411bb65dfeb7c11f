/*
 * Checks the text commands: counting and summarising files, rewriting line ends and trailing
 * space, finding word boundaries and comparing texts line by line. File cases are written to a
 * temporary folder and read back through the harness, while rewrites and boundaries are mostly
 * tested by direct calls over tables of input and expected result. A last test sends those
 * functions' commands through the dispatcher, to cover argument decoding and the form of the
 * answer.
 */
#include "commands/text.hpp"

#include <gtest/gtest.h>

#include "support/harness.hpp"
#include "support/temp_dir.hpp"

namespace orbin {
namespace {

using testing::CommandHarness;
using testing::TempDir;

TEST(TextCommands, CountLines) {
  TempDir tmp;
  CommandHarness run;
  // A final newline closes a line and doesn't open another, so `a\nb` and `a\nb\n` both give 2. A
  // line that isn't valid UTF-8 is left out of the count: `one`, a bad line and `three` give 2.
  const std::pair<std::string, int> cases[] = {
      {"", 0},
      {"a\nb", 2},
      {"a\nb\n", 2},
      {"\n\n", 2},
      {"one\nt\xFFo\nthree\n", 2},
      {"x\r\n\xE2\x82\r\ny", 2},  // a line ending inside a character is not UTF-8
      {"\xE2\x82\xAC\n", 1},
  };
  int i = 0;
  for (const auto& [content, count] : cases)
    EXPECT_EQ(run.ok("count_lines", {{"path", tmp.write(std::to_string(i++), content)}}), count) << content;

  // Characters split across the 8192-byte reads still decode, and a very long line counts once.
  std::string long_line(8191, 'a');
  // The first euro sign starts at offset 8191, the last byte of the first read, and its other two
  // bytes fall in the second.
  long_line += "\xE2\x82\xAC\xE2\x82\xAC";
  long_line += std::string(20000, 'b') + "\nend";
  EXPECT_EQ(run.ok("count_lines", {{"path", tmp.write("long", long_line)}}), 2);

  EXPECT_EQ(run.err("count_lines", {{"path", tmp.at("missing")}}),
            "Failed to open file: No such file or directory (os error 2)");
  EXPECT_EQ(run.err("count_lines", {{"path", tmp.path().string()}}),
            "Failed to open file: Is a directory (os error 21)")
      << "a read error ends the count with its cause";
  // The text before a NUL names another file: the path is refused rather than that file counted.
  std::string named = tmp.write("named", "one\ntwo\n");
  // The length 5 keeps the leading NUL, which would otherwise make the suffix empty.
  EXPECT_EQ(run.err("count_lines", {{"path", named + std::string("\0.bak", 5)}}),
            "Failed to open file: path must not contain NUL bytes");
}

TEST(TextCommands, FileSummary) {
  TempDir tmp;
  CommandHarness run;
  // The six characters include both `\r` and `\n`. Comparing the dumped text fixes the order of
  // the keys as well as their values.
  EXPECT_EQ(
      run.ok("file_summary", {{"path", tmp.write("a", "a b\r\nc")}}).dump(),
      R"({"line_count":2,"word_count":3,"char_count":6,"has_bom":false,"likely_encoding":"ASCII","line_endings":"CRLF"})");
  // The mark isn't counted as a character, so the text is empty. The raw string needs the
  // delimiter `j` because its content holds `)"`, which would end a plain one.
  EXPECT_EQ(
      run.ok("file_summary", {{"path", tmp.write("bom", "\xEF\xBB\xBF")}}).dump(),
      R"j({"line_count":0,"word_count":0,"char_count":0,"has_bom":true,"likely_encoding":"UTF-8 (with BOM)","line_endings":"LF"})j");
  EXPECT_EQ(run.ok("file_summary", {{"path", tmp.write("e", "")}})["likely_encoding"], "ASCII");

  struct Case {
    std::string content;
    int lines, words, chars;
    const char* encoding;
    const char* endings;
  };
  // One `\r\n` is enough for CRLF even beside a lone `\r`, and text without line ends reports LF.
  // A lone `\r` separates words but not lines: `a\rb\rc` is one line with three words.
  const Case cases[] = {
      {"a\r\nb\rc", 2, 3, 6, "ASCII", "CRLF"},
      {"a\rb\rc", 1, 3, 5, "ASCII", "CR"},
      // Each maximal invalid subpart counts as one character.
      {"\xF0\x9F\x98", 1, 1, 1, "UTF-8", "LF"},
      {"\xC0\x80", 1, 1, 2, "UTF-8", "LF"},
      {"\xED\xA0\x80", 1, 1, 3, "UTF-8", "LF"},
      {"\xF0\x9F\x98 x\xE2\x80\x83y\n", 1, 3, 6, "UTF-8", "LF"},  // U+2003 is white space
      {"caf\xC3\xA9\n\n", 2, 1, 6, "UTF-8", "LF"},
  };
  int i = 0;
  for (const auto& c : cases) {
    Json s = run.ok("file_summary", {{"path", tmp.write(std::to_string(i++), c.content)}});
    EXPECT_EQ(s["line_count"], c.lines) << c.content;
    EXPECT_EQ(s["word_count"], c.words) << c.content;
    EXPECT_EQ(s["char_count"], c.chars) << c.content;
    EXPECT_EQ(s["likely_encoding"], c.encoding) << c.content;
    EXPECT_EQ(s["line_endings"], c.endings) << c.content;
  }
  EXPECT_EQ(run.err("file_summary", {{"path", tmp.at("missing")}}),
            "Failed to read file: No such file or directory (os error 2)");
}

TEST(TextCommands, LineEndingRewrites) {
  struct Case {
    const char* in;
    const char* normalized;
    const char* crlf;
  };
  // Only `\r\n` in that order is a pair. In `\r\r\n` the first `\r` is a line end of its own, and
  // `\n\r` makes two.
  const Case cases[] = {
      {"a\r\r\nb", "a\n\nb", "a\r\n\r\nb"}, {"a\r\nb\r\n", "a\nb\n", "a\r\nb\r\n"},
      {"a\rb", "a\nb", "a\r\nb"},           {"", "", ""},
      {"\n\r", "\n\n", "\r\n\r\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_line_endings(c.in), c.normalized) << c.in;
    EXPECT_EQ(to_crlf(c.in), c.crlf) << c.in;
    EXPECT_EQ(to_crlf(to_crlf(c.in)), c.crlf) << "idempotent: " << c.in;
  }
}

TEST(TextCommands, TrimAndFinalNewline) {
  // Lines are joined again with `\n` and the last newline is dropped, so `a\n\n` becomes `a\n`. A
  // bare `\r` doesn't end a line, but at the end of one it is trimmed as white space.
  const std::pair<const char*, const char*> trims[] = {
      {"a  \r\nb\t\n", "a\nb"},
      {"a\n\n", "a\n"},
      {"", ""},
      {"x\xE3\x80\x80 \n y", "x\n y"},  // U+3000 ideographic space
      {"a\rb \r", "a\rb"},
  };
  for (const auto& [in, out] : trims) EXPECT_EQ(trim_trailing_whitespace(in), out) << in;

  // Extra final newlines shrink to one, an existing `\r\n` is kept, and a final `\r` gets a `\n`
  // and so becomes a pair.
  const std::pair<const char*, const char*> finals[] = {
      {"", "\n"}, {"a", "a\n"}, {"a\n\n\n", "a\n"}, {"a\r\n", "a\r\n"}, {"a\r", "a\r\n"}, {"\n\n", "\n"},
  };
  for (const auto& [in, out] : finals) EXPECT_EQ(ensure_final_newline(in), out) << in;
}

TEST(TextCommands, WordBoundariesCountCharacters) {
  struct Case {
    const char* line;
    std::uint64_t column, start, end;
  };
  // `end` is exclusive. Column 3 of `foo bar` is the space right after a word and still answers
  // that word, 0 to 3; in `a  b` column 2 follows another space and answers the run of spaces, 1
  // to 3. A column at or past the end gives 0, 0.
  const Case cases[] = {
      {"foo bar", 5, 4, 7},
      {"foo bar", 3, 0, 3},
      {"foo bar", 7, 0, 0},
      {"foo bar", 99, 0, 0},
      {"a  b", 2, 1, 3},
      {"-x", 0, 0, 1},
      {"foo bar", 0, 0, 3},
      {"\xC3\xA9t\xC3\xA9 x", 1, 0, 3},  // "été": three characters, five bytes
      {"ab_12 \xD9\xA3", 6, 6, 7},       // U+0663 ARABIC-INDIC DIGIT THREE is numeric
      {"x\xE2\x85\xA0y", 0, 0, 3},       // U+2160 ROMAN NUMERAL ONE (Nl)
      {"", 0, 0, 0},
  };
  for (const auto& c : cases) {
    WordBoundary w = word_boundaries(c.line, c.column);
    EXPECT_EQ(w.start, c.start) << c.line << " @" << c.column;
    EXPECT_EQ(w.end, c.end) << c.line << " @" << c.column;
  }
}

TEST(TextCommands, SimpleDiffByPosition) {
  CommandHarness run;
  // Line n is compared with line n, with no search for moved lines. A modified line carries its
  // new text.
  EXPECT_EQ(run.ok("simple_diff", {{"oldText", "a\nb"}, {"newText", "a\nc\nd"}}).dump(),
            R"([{"line_number":2,"change_type":"modified","content":"c"},)"
            R"({"line_number":3,"change_type":"added","content":"d"}])");
  // A removed line has its number in the old text and empty content.
  EXPECT_EQ(run.ok("simple_diff", {{"oldText", "a\nb\nc"}, {"newText", "a"}}).dump(),
            R"([{"line_number":2,"change_type":"removed","content":""},)"
            R"({"line_number":3,"change_type":"removed","content":""}])");
  // Neither the kind of line end nor a final newline counts as a difference.
  EXPECT_EQ(run.ok("simple_diff", {{"oldText", "a\r\nb\n"}, {"newText", "a\nb"}}), Json::array());
}

TEST(TextCommands, AnswersThroughTheDispatcher) {
  CommandHarness run;
  EXPECT_EQ(run.ok("normalize_line_endings", {{"text", "a\r\n"}}), "a\n");
  EXPECT_EQ(run.ok("to_crlf", {{"text", "a\n"}}), "a\r\n");
  EXPECT_EQ(run.ok("trim_trailing_whitespace", {{"text", "a \n"}}), "a");
  EXPECT_EQ(run.ok("ensure_final_newline", {{"text", ""}}), "\n");
  EXPECT_EQ(run.ok("get_word_boundaries", {{"line", "foo bar"}, {"column", 5}}).dump(), R"({"start":4,"end":7})");
  // The column is unsigned, so -1 is refused while the arguments are decoded.
  EXPECT_EQ(run.err("get_word_boundaries", {{"line", "x"}, {"column", -1}}),
            "invalid args `column` for command `get_word_boundaries`: invalid value: integer `-1`, expected u64");
}

}  // namespace
}  // namespace orbin
