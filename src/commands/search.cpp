#include "commands/search.hpp"

#include <algorithm>
#include <charconv>
#include <new>

#include "core/answer.hpp"
#include "core/json_read.hpp"
#include "core/json_writer.hpp"
#include "search/file_search.hpp"

namespace orbin {

namespace {

struct SearchFileOptions {
  std::optional<std::uint64_t> max_results;
  std::optional<bool> include_hidden;
  std::optional<std::vector<std::string>> include;
  std::optional<std::vector<std::string>> exclude;

  static constexpr std::string_view record_name = "SearchFileOptions";
  static constexpr auto record_fields =
      std::make_tuple(json_read::field("max_results", &SearchFileOptions::max_results),
                      json_read::field("include_hidden", &SearchFileOptions::include_hidden),
                      json_read::field("include", &SearchFileOptions::include),
                      json_read::field("exclude", &SearchFileOptions::exclude));
};

struct SearchTextOptions {
  std::optional<std::uint64_t> max_results;
  std::optional<bool> case_sensitive;
  std::optional<bool> is_regex;
  std::optional<bool> include_hidden;
  std::optional<std::vector<std::string>> include;
  std::optional<std::vector<std::string>> exclude;
  std::optional<std::uint64_t> max_file_size;

  static constexpr std::string_view record_name = "SearchTextOptions";
  static constexpr auto record_fields =
      std::make_tuple(json_read::field("max_results", &SearchTextOptions::max_results),
                      json_read::field("case_sensitive", &SearchTextOptions::case_sensitive),
                      json_read::field("is_regex", &SearchTextOptions::is_regex),
                      json_read::field("include_hidden", &SearchTextOptions::include_hidden),
                      json_read::field("include", &SearchTextOptions::include),
                      json_read::field("exclude", &SearchTextOptions::exclude),
                      json_read::field("max_file_size", &SearchTextOptions::max_file_size));
};

constexpr std::uint64_t kDefaultMaxResults = 500;
constexpr std::uint64_t kDefaultMaxFileSize = 5242880;
// The longest answer of `search_text`. Every match carries its whole line, so a long line with
// many matches makes an answer far larger than the files searched, and the answer is copied
// whole on its way to the page: 1 GiB is far beyond any list a person reads, and its copies
// still fit in memory.
constexpr std::size_t kMaxTextAnswerBytes = std::size_t{1} << 30;

// Results can run to tens of thousands: they are written as text directly.
JsonText write_file_matches(const std::vector<FileMatch>& matches) {
  std::string out = "[";
  for (const auto& m : matches) {
    if (out.size() > 1) out.push_back(',');
    out.append("{\"path\":");
    append_json_string(out, m.path);
    out.append(",\"name\":");
    append_json_string(out, m.name);
    out.append(",\"score\":");
    out.append(std::to_string(m.score));
    out.push_back('}');
  }
  out.push_back(']');
  return {std::move(out)};
}

// `TextMatch` records: {"path":...,"line_number":...,"line_content":...,"column":...,
// "match_length":...}. The path is written once per file, and a line with several matches
// once: its later records copy the text already written.
class TextMatchJson : public TextMatchWriter {
 public:
  std::unique_ptr<FileRecords> start_file(std::string_view path_text) const override {
    return std::make_unique<Records>(path_text);
  }

 private:
  class Records : public FileRecords {
   public:
    explicit Records(std::string_view path_text) {
      head_ = "{\"path\":";
      append_json_string(head_, path_text);
      head_.append(",\"line_number\":");
    }
    void write(std::string& out, const TextSearcher::Match& m) override {
      out.append(head_);
      append_number(out, m.line_number);
      out.append(",\"line_content\":");
      if (m.line_number == line_number_) {
        out.append(out, written_at_, written_length_);
      } else {
        line_number_ = m.line_number;
        written_at_ = out.size();
        append_json_string(out, m.line);
        written_length_ = out.size() - written_at_;
      }
      out.append(",\"column\":");
      append_number(out, m.column);
      out.append(",\"match_length\":");
      append_number(out, m.length);
      out.push_back('}');
    }

   private:
    std::string head_;
    // The line of the last record (lines count from 1), and where its text was written. The
    // number, not the text's address: each piece of a large file is read into the same buffer.
    std::size_t line_number_ = 0;
    std::size_t written_at_ = 0, written_length_ = 0;
  };

  static void append_number(std::string& out, std::uint64_t n) {
    char digits[20];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
    out.append(digits, end);
  }
};

// Room for a large answer is reserved up front, so that it is not copied again and again as it
// grows: the system gives a reservation memory only where it is written. Up to 1 KiB a result;
// a reservation the system refuses is left out.
void reserve_answer(std::string& text, std::uint64_t max_results) {
  constexpr std::uint64_t kBytesPerResult = 1024, kMostBytes = kMaxTextAnswerBytes;
  try {
    text.reserve(static_cast<std::size_t>(std::min(max_results, kMostBytes / kBytesPerResult) * kBytesPerResult));
  } catch (const std::bad_alloc&) {
  }
}

SearchScope scope_of(const std::optional<bool>& include_hidden, const std::optional<std::vector<std::string>>& include,
                     const std::optional<std::vector<std::string>>& exclude) {
  return {include_hidden.value_or(false), include, exclude};
}

Result<JsonText> search_files(const std::string& root, const std::string& pattern,
                              const std::optional<SearchFileOptions>& options) {
  SearchFileOptions o = options.value_or(SearchFileOptions{});
  return write_file_matches(find_files(root, pattern, scope_of(o.include_hidden, o.include, o.exclude),
                                       o.max_results.value_or(kDefaultMaxResults)));
}

Result<JsonText> search_text(const std::string& root, const std::string& query,
                             const std::optional<SearchTextOptions>& options) {
  SearchTextOptions o = options.value_or(SearchTextOptions{});
  const std::uint64_t max_results = o.max_results.value_or(kDefaultMaxResults);
  auto searcher = TextSearcher::create(query, o.is_regex.value_or(false), o.case_sensitive.value_or(false));
  if (!searcher) return fail("Invalid search pattern: " + searcher.error());
  // Results can run to hundreds of megabytes: each is written once, straight into the answer.
  JsonText answer{"["};
  reserve_answer(answer.text, max_results);
  // A cut answer would look whole: one too long is refused instead. One byte is kept for the
  // closing bracket.
  switch (find_text(root, *searcher, scope_of(o.include_hidden, o.include, o.exclude), max_results,
                    o.max_file_size.value_or(kDefaultMaxFileSize), TextMatchJson(), ",", kMaxTextAnswerBytes - 1,
                    answer.text)) {
    case TextSearchEnd::Answered:
      answer.text.push_back(']');
      return answer;
    case TextSearchEnd::TooLarge:
      return fail("Search results too large: more than 1 GiB of text; narrow the search or lower max_results");
    case TextSearchEnd::OutOfMemory:
      break;
  }
  return fail("Search results too large: not enough memory for them; narrow the search or lower max_results");
}

}  // namespace

void register_search_commands(CommandRegistry& registry) {
  registry.command("search_files", &search_files, arg<std::string>("root"), arg<std::string>("pattern"),
                   arg<std::optional<SearchFileOptions>>("options"));
  registry.command("search_text", &search_text, arg<std::string>("root"), arg<std::string>("query"),
                   arg<std::optional<SearchTextOptions>>("options"));
}

}  // namespace orbin
