/*
 * Declares plain functions over string views that return new strings or small records, and makes
 * those records convertible to JSON for the commands.
 */
#pragma once
// The text utilities: file descriptions and small line-oriented rewrites of text.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/registry.hpp"

namespace orbin {

// char_count is in code points and leaves out a leading byte order mark, which has_bom reports.
struct FileSummary {
  std::uint64_t line_count = 0;
  std::uint64_t word_count = 0;
  std::uint64_t char_count = 0;
  bool has_bom = false;
  std::string likely_encoding;
  std::string line_endings;
};
ORBIN_JSON_OBJECT(FileSummary, line_count, word_count, char_count, has_bom, likely_encoding, line_endings)

// A half-open range of character positions in a line.
struct WordBoundary {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};
ORBIN_JSON_OBJECT(WordBoundary, start, end)

struct DiffLine {
  // Counted from 1. It is the line's position in both texts, since simple_diff pairs lines by
  // index.
  std::uint64_t line_number = 0;
  std::string change_type;
  // The new text's line for "modified" and "added"; empty for "removed".
  std::string content;
};
ORBIN_JSON_OBJECT(DiffLine, line_number, change_type, content)

FileSummary summarize_text(std::string_view file_bytes);
std::string normalize_line_endings(std::string_view text);
std::string to_crlf(std::string_view text);
std::string trim_trailing_whitespace(std::string_view text);
std::string ensure_final_newline(std::string_view text);
// column and the returned range are in code points, not bytes.
WordBoundary word_boundaries(std::string_view line, std::uint64_t column);
std::vector<DiffLine> simple_diff(std::string_view old_text, std::string_view new_text);

void register_text_commands(CommandRegistry& registry);

}  // namespace orbin
