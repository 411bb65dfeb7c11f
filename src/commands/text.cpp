/*
 * Describes files and rewrites text, line by line or character by character, and registers these
 * functions as commands. The two file commands differ in how they read: count_lines streams
 * through a small buffer and skips lines that are not UTF-8, while file_summary loads the whole
 * file and decodes it leniently through summarize_text. The rewrites are pure functions on strings
 * and keep no state between calls.
 */
#include "commands/text.hpp"

#include <fcntl.h>
#include <fmt/format.h>

#include "core/messages.hpp"
#include "core/os_error.hpp"
#include "platform/file_io.hpp"
#include "text/lines.hpp"
#include "text/unicode.hpp"
#include "text/utf8.hpp"

namespace orbin {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
// file_summary holds the file and its decoded text at once.
constexpr std::size_t kSummaryReadLimit = std::size_t{512} << 20;
constexpr std::size_t kCountBufferSize = 8192;

// Follows one line's bytes as they arrive in pieces and tells whether the whole line was
// UTF-8, holding at most the few bytes of a character split between two pieces.
class LineValidity {
 public:
  // Validates the piece together with the bytes carried over from the one before. An error with a
  // length is a real bad sequence and settles the line as invalid; one without a length means the
  // piece ended inside a character, so its tail waits. For example, C3 at the end of one piece is
  // carried, and A9 at the start of the next completes it.
  void feed(std::string_view piece) {
    // An empty piece does not start a line, which is how count_lines knows that nothing followed
    // the last LF.
    if (piece.empty()) return;
    started_ = true;
    if (!valid_) return;
    std::string joined;
    if (!carry_.empty()) {
      joined = carry_ + std::string(piece);
      piece = joined;
    }
    auto error = utf8::validate(piece);
    if (!error) {
      carry_.clear();
    } else if (error->error_len) {
      valid_ = false;
      carry_.clear();
    } else {
      carry_ = std::string(piece.substr(error->valid_up_to));
    }
  }
  bool started() const { return started_; }
  // Bytes still carried at the end of the line are a character that was never finished, so the
  // line is not valid.
  bool valid() const { return valid_ && carry_.empty(); }
  void reset() { *this = LineValidity(); }

 private:
  std::string carry_;
  bool valid_ = true;
  bool started_ = false;
};

// Counts the LF-ended lines that are valid UTF-8, plus a valid unended last line. Memory use stays
// at the buffer and a few carried bytes, however long a line is.
Result<std::uint64_t> count_lines(const std::string& path) {
  auto fd = platform::open_file(path, O_RDONLY);
  if (!fd) return fail(messages::failed_to_open_file(fd.error()));
  std::uint64_t count = 0;
  LineValidity line;
  std::uint8_t buffer[kCountBufferSize];
  while (true) {
    auto n = platform::read_some(fd->get(), buffer);
    // A read error ends the count: the same error would only come back on every retry.
    if (!n) return fail(messages::failed_to_open_file(os_error_text(n.error())));
    if (*n == 0) break;
    std::string_view chunk(reinterpret_cast<const char*>(buffer), *n);
    while (!chunk.empty()) {
      std::size_t lf = chunk.find('\n');
      // The CR before an LF is ASCII, so whether it is stripped never changes validity.
      line.feed(chunk.substr(0, lf));
      // Without an LF the rest of the chunk belongs to a line that goes on in the next read, so
      // its state must not be reset.
      if (lf == std::string_view::npos) break;
      if (line.valid()) ++count;
      line.reset();
      chunk.remove_prefix(lf + 1);
    }
  }
  // "a\nb" counts 2 and "a\n" counts 1, because after the final LF no byte has started another
  // line. An empty file counts 0.
  if (line.started() && line.valid()) ++count;
  return count;
}

Result<FileSummary> file_summary(const std::string& path) {
  auto bytes = platform::read_file_text(path, kSummaryReadLimit);
  if (!bytes) return fail(messages::failed_to_read_file(bytes.error()));
  return summarize_text(*bytes);
}

}  // namespace

// The byte order mark is cut off before decoding, so it adds nothing to the counts. Characters are
// code points, line breaks included, and a word is a run without white space: "hi yo\n" has 6
// characters and 2 words.
FileSummary summarize_text(std::string_view file_bytes) {
  FileSummary s;
  s.has_bom = file_bytes.starts_with(kBom);
  std::string text = utf8::decode_lossy(s.has_bom ? file_bytes.substr(kBom.size()) : file_bytes);
  s.line_count = split_lines(text).size();
  bool in_word = false;
  for (std::size_t pos = 0; pos < text.size();) {
    char32_t c = utf8::next_code_point(text, pos);
    ++s.char_count;
    bool space = unicode::is_white_space(c);
    if (!space && !in_word) ++s.word_count;
    in_word = !space;
  }
  // One CRLF anywhere decides for CRLF, even in mixed text; text without a line break is reported
  // as LF.
  if (text.find("\r\n") != std::string::npos)
    s.line_endings = "CRLF";
  else if (text.find('\r') != std::string::npos)
    s.line_endings = "CR";
  else
    s.line_endings = "LF";
  bool ascii = true;
  // Checks the raw bytes, not the decoded text.
  for (char c : file_bytes) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  s.likely_encoding = s.has_bom ? "UTF-8 (with BOM)" : ascii ? "ASCII" : "UTF-8";
  return s;
}

// A CR before an LF is dropped and the LF kept; any other CR becomes an LF. So "a\r\nb\rc" gives
// "a\nb\nc".
std::string normalize_line_endings(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r')
      out.push_back(text[i]);
    else if (i + 1 == text.size() || text[i + 1] != '\n')
      out.push_back('\n');
  }
  return out;
}

std::string to_crlf(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  // Normalizing first keeps an existing CRLF from becoming CR CR LF.
  for (char c : normalize_line_endings(text)) {
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

std::string trim_trailing_whitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool first = true;
  for (std::string_view line : split_lines(text)) {
    if (!first) out.push_back('\n');
    first = false;
    std::size_t keep = 0;
    // next_code_point moves pos past the character it reads, so keep ends up just behind the last
    // character that is not white space. A line of nothing but white space keeps 0 bytes.
    for (std::size_t pos = 0; pos < line.size();)
      if (!unicode::is_white_space(utf8::next_code_point(line, pos))) keep = pos;
    out.append(line.substr(0, keep));
  }
  return out;
}

std::string ensure_final_newline(std::string_view text) {
  while (text.ends_with('\n')) text.remove_suffix(1);
  std::string out(text);
  out.push_back('\n');
  return out;
}

// Columns count code points, not bytes, and one at or past the end gives {0, 0}. A column just
// behind a word still selects it: in "foo bar", 3 gives {0, 3} and 4 gives {4, 7}.
WordBoundary word_boundaries(std::string_view line, std::uint64_t column) {
  std::u32string chars = utf8::decode_code_points(line);
  const std::uint64_t n = chars.size();
  if (column >= n) return {0, 0};
  auto is_word = [&](std::uint64_t i) {
    char32_t c = chars[i];
    return c == U'_' || unicode::is_alphanumeric(c);
  };
  std::uint64_t start = column, end = column;
  while (start > 0 && is_word(start - 1)) --start;
  while (end < n && is_word(end)) ++end;
  // No word touches the column, so the range covers its character and the one before: column 2 of
  // "a + b" gives {1, 3}.
  if (start == column && end == column) return {column == 0 ? 0 : column - 1, column + 1};
  return {start, end};
}

std::vector<DiffLine> simple_diff(std::string_view old_text, std::string_view new_text) {
  auto old_lines = split_lines(old_text);
  auto new_lines = split_lines(new_text);
  std::vector<DiffLine> out;
  for (std::size_t i = 0; i < std::max(old_lines.size(), new_lines.size()); ++i) {
    std::uint64_t number = i + 1;
    if (i < old_lines.size() && i < new_lines.size()) {
      if (old_lines[i] != new_lines[i]) out.push_back({number, "modified", std::string(new_lines[i])});
    } else if (i < old_lines.size()) {
      out.push_back({number, "removed", ""});
    } else {
      out.push_back({number, "added", std::string(new_lines[i])});
    }
  }
  return out;
}

// The pure functions return plain values, so lambdas wrap them in the Result that the two file
// functions already return.
void register_text_commands(CommandRegistry& r) {
  r.command("count_lines", count_lines, arg<std::string>("path"));
  r.command("file_summary", file_summary, arg<std::string>("path"));
  r.command(
      "normalize_line_endings",
      [](const std::string& text) -> Result<std::string> { return normalize_line_endings(text); },
      arg<std::string>("text"));
  r.command(
      "to_crlf", [](const std::string& text) -> Result<std::string> { return to_crlf(text); },
      arg<std::string>("text"));
  r.command(
      "trim_trailing_whitespace",
      [](const std::string& text) -> Result<std::string> { return trim_trailing_whitespace(text); },
      arg<std::string>("text"));
  r.command(
      "ensure_final_newline", [](const std::string& text) -> Result<std::string> { return ensure_final_newline(text); },
      arg<std::string>("text"));
  r.command(
      "get_word_boundaries",
      [](const std::string& line, std::uint64_t column) -> Result<WordBoundary> {
        return word_boundaries(line, column);
      },
      arg<std::string>("line"), arg<std::uint64_t>("column"));
  r.command(
      "simple_diff",
      [](const std::string& old_text, const std::string& new_text) -> Result<std::vector<DiffLine>> {
        return simple_diff(old_text, new_text);
      },
      arg<std::string>("oldText"), arg<std::string>("newText"));
}

}  // namespace orbin
