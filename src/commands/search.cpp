#include "commands/search.hpp"

#include <fcntl.h>
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/answer.hpp"
#include "core/json_read.hpp"
#include "core/json_writer.hpp"
#include "platform/file_buffer.hpp"
#include "platform/walker.hpp"
#include "text/glob.hpp"
#include "text/unicode.hpp"
#include "text/utf8.hpp"

namespace orbin {

namespace {

constexpr std::size_t kSearchDepth = 20;

constexpr std::array<std::string_view, 9> kSkippedFolderNames = {
    "node_modules", "target", ".git", "dist", "build", "out", "__pycache__", ".next", ".cache"};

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

// An absent or empty list gives no filter; otherwise the patterns that compile.
std::optional<glob::GlobSet> build_glob_set(const std::optional<std::vector<std::string>>& patterns) {
  if (!patterns || patterns->empty()) return std::nullopt;
  return glob::compile_skipping_invalid(*patterns);
}

struct PathFilter {
  std::optional<glob::GlobSet> include, exclude;
  bool admits(std::string_view path_text) const {
    if (include && !include->matches(path_text)) return false;
    if (exclude && exclude->matches(path_text)) return false;
    return true;
  }
};

std::vector<platform::WalkEntry> search_walk(const std::string& root, bool include_hidden) {
  platform::WalkOptions options;
  options.max_depth = kSearchDepth;
  options.keep = [include_hidden](std::string_view name, platform::EntryKind kind) {
    // Names are compared as bytes: a lossy conversion never turns other bytes into these.
    return !is_skipped_search_entry(name, kind == platform::EntryKind::Directory, include_hidden);
  };
  return platform::walk(root, options);
}

struct FileMatch {
  std::string path;
  std::string name;
  std::int64_t score;
};

struct TextMatch {
  std::string path;
  std::uint64_t line_number;
  std::string line_content;
  std::uint64_t column;
  std::uint64_t match_length;
};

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

JsonText write_text_matches(const std::vector<TextMatch>& matches) {
  std::string out = "[";
  for (const auto& m : matches) {
    if (out.size() > 1) out.push_back(',');
    out.append("{\"path\":");
    append_json_string(out, m.path);
    out.append(",\"line_number\":");
    out.append(std::to_string(m.line_number));
    out.append(",\"line_content\":");
    append_json_string(out, m.line_content);
    out.append(",\"column\":");
    out.append(std::to_string(m.column));
    out.append(",\"match_length\":");
    out.append(std::to_string(m.match_length));
    out.push_back('}');
  }
  out.push_back(']');
  return {std::move(out)};
}

Result<JsonText> search_files(const std::string& root, const std::string& pattern,
                              const std::optional<SearchFileOptions>& options) {
  SearchFileOptions o = options.value_or(SearchFileOptions{});
  const std::uint64_t max_results = o.max_results.value_or(kDefaultMaxResults);
  if (max_results == 0) return JsonText{"[]"};
  PathFilter filter{build_glob_set(o.include), build_glob_set(o.exclude)};

  std::vector<FileMatch> results;
  for (auto& entry : search_walk(root, o.include_hidden.value_or(false))) {
    if (entry.kind == platform::EntryKind::Directory) continue;
    std::string path = utf8::decode_lossy(entry.path);
    if (!filter.admits(path)) continue;
    std::string name = utf8::decode_lossy(entry.name());
    auto score = fuzzy_name_score(name, pattern);
    if (!score) continue;
    results.push_back({std::move(path), std::move(name), *score});
  }
  std::stable_sort(results.begin(), results.end(),
                   [](const FileMatch& a, const FileMatch& b) { return a.score > b.score; });
  if (results.size() > max_results) results.resize(max_results);
  return write_file_matches(results);
}

class SharedMatches {
 public:
  explicit SharedMatches(std::size_t limit) : limit_(limit) {}
  bool full() {
    std::lock_guard lock(mutex_);
    return matches_.size() >= limit_;
  }
  void append(std::vector<TextMatch>& found) {
    std::lock_guard lock(mutex_);
    std::size_t room = limit_ - std::min(limit_, matches_.size());
    std::size_t take = std::min(room, found.size());
    std::move(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(take), std::back_inserter(matches_));
  }
  std::vector<TextMatch> take() { return std::move(matches_); }

 private:
  std::mutex mutex_;
  std::vector<TextMatch> matches_;
  std::size_t limit_;
};

struct TextFile {
  std::string path;       // as the walk formed it
  std::string path_text;  // as reported
};

void search_file_text(const TextFile& file, const TextSearcher& searcher, std::uint64_t max_file_size,
                      std::size_t limit, SharedMatches& shared) {
  if (shared.full()) return;
  int fd = ::open(file.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st;
  std::size_t size_hint = 0;
  if (::fstat(fd, &st) == 0) {
    // The size limit: a file whose size cannot be read is searched.
    if (static_cast<std::uint64_t>(st.st_size) > max_file_size) {
      ::close(fd);
      return;
    }
    size_hint = static_cast<std::size_t>(st.st_size);
  }
  thread_local platform::FileBuffer buffer;
  bool read = buffer.fill(fd, size_hint);
  ::close(fd);
  std::string_view text = buffer.view();
  if (read && utf8::is_valid(text)) {
    std::vector<TextMatch> found;
    searcher.search(text, limit, [&](const TextSearcher::Match& m) {
      found.push_back({file.path_text, m.line_number, std::string(m.line), m.column, m.length});
    });
    if (!found.empty()) shared.append(found);
  }
  buffer.trim();
}

Result<JsonText> search_text(const std::string& root, const std::string& query,
                             const std::optional<SearchTextOptions>& options) {
  SearchTextOptions o = options.value_or(SearchTextOptions{});
  auto searcher = TextSearcher::create(query, o.is_regex.value_or(false), o.case_sensitive.value_or(false));
  if (!searcher) return fail("Invalid search pattern: " + searcher.error());
  const std::uint64_t max_results = o.max_results.value_or(kDefaultMaxResults);
  const std::uint64_t max_file_size = o.max_file_size.value_or(kDefaultMaxFileSize);
  if (max_results == 0) return JsonText{"[]"};
  PathFilter filter{build_glob_set(o.include), build_glob_set(o.exclude)};

  std::vector<TextFile> files;
  for (auto& entry : search_walk(root, o.include_hidden.value_or(false))) {
    if (entry.kind != platform::EntryKind::File) continue;
    std::string path_text = utf8::decode_lossy(entry.path);
    if (!filter.admits(path_text)) continue;
    files.push_back({std::move(entry.path), std::move(path_text)});
  }

  SharedMatches shared(max_results);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, files.size()), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t i = r.begin(); i != r.end(); ++i)
      search_file_text(files[i], *searcher, max_file_size, max_results, shared);
  });
  return write_text_matches(shared.take());
}

// Expression text in which every context assertion (line or text edges, word boundaries) is
// absent: its matches inside a line are then matches inside the whole text as well.
bool free_of_context_assertions(std::string_view pattern) {
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '^' || c == '$') return false;
    if (c == '\\' && i + 1 < pattern.size()) {
      char e = pattern[++i];
      if (e == 'b' || e == 'B' || e == 'A' || e == 'z') return false;
    }
  }
  return true;
}

bool has_ascii_letter(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; });
}

// A carriage return is part of the line terminator only right before a line feed.
std::string_view without_carriage_return(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

std::optional<std::int64_t> fuzzy_name_score(std::string_view name_text, std::string_view pattern_text) {
  if (pattern_text.empty()) return 0;
  const std::u32string name = utf8::decode_code_points(name_text);
  const std::u32string pattern = utf8::decode_code_points(pattern_text);
  std::size_t next = 0;
  std::int64_t points = 0, run = 0;
  bool previous_matched = false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char32_t c = name[i];
    if (next < pattern.size() && unicode::fold_ascii(c) == unicode::fold_ascii(pattern[next])) {
      points += (i == 0 || !unicode::is_alphanumeric(name[i - 1])) ? 6 : 1;
      if (c == pattern[next]) points += 1;
      if (previous_matched) {
        points += 2 * run;
        run += 1;
      } else {
        run = 1;
      }
      previous_matched = true;
      ++next;
    } else {
      previous_matched = false;
    }
  }
  if (next < pattern.size()) return std::nullopt;
  auto extra = static_cast<std::int64_t>(name.size() - pattern.size());
  return points * 100 - std::min<std::int64_t>(extra, 20);
}

bool is_skipped_search_entry(std::string_view name, bool is_directory, bool include_hidden) {
  if (!include_hidden && !name.empty() && name.front() == '.') return true;
  return is_directory &&
         std::find(kSkippedFolderNames.begin(), kSkippedFolderNames.end(), name) != kSkippedFolderNames.end();
}

void for_each_line(std::string_view text, const std::function<bool(std::size_t, std::string_view)>& line) {
  std::size_t pos = 0, number = 0;
  while (pos < text.size()) {
    const void* nl = std::memchr(text.data() + pos, '\n', text.size() - pos);
    std::size_t end = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) : text.size();
    std::string_view text_line = text.substr(pos, end - pos);
    if (nl) text_line = without_carriage_return(text_line);
    if (!line(++number, text_line)) return;
    pos = end + 1;
  }
}

Result<TextSearcher> TextSearcher::create(std::string_view query, bool is_regex, bool case_sensitive) {
  TextSearcher s;
  std::string expression = is_regex ? std::string(query) : RE2::QuoteMeta(re2::StringPiece(query.data(), query.size()));
  RE2::Options options;
  options.set_log_errors(false);
  options.set_case_sensitive(case_sensitive);
  auto regex = std::make_shared<const RE2>(expression, options);
  if (!regex->ok()) return fail(regex->error());
  s.regex_ = std::move(regex);
  // A literal is found byte for byte when case counts or it has no letters to fold; an ASCII
  // one is found in the text with A to Z lowered, unless it holds a letter that also folds
  // with a character outside ASCII (k with the Kelvin sign, s with the long s).
  if (!is_regex && !query.empty()) {
    if (case_sensitive || (unicode::is_ascii(query) && !has_ascii_letter(query))) {
      s.literal_ = std::string(query);
    } else if (unicode::is_ascii(query) && query.find_first_of("kKsS") == std::string_view::npos) {
      s.literal_.resize(query.size());
      unicode::lower_ascii(query, s.literal_.data());
      s.fold_ascii_ = true;
    }
  }
  s.whole_text_pass_ = free_of_context_assertions(expression);
  return s;
}

Result<TextSearcher> TextSearcher::from_expression(const std::string& expression) {
  TextSearcher s;
  RE2::Options options;
  options.set_log_errors(false);
  auto regex = std::make_shared<const RE2>(expression, options);
  if (!regex->ok()) return fail(regex->error());
  s.regex_ = std::move(regex);
  s.whole_text_pass_ = free_of_context_assertions(expression);
  return s;
}

bool TextSearcher::match_line(std::string_view line, std::string_view folded_line, std::size_t number,
                              std::size_t limit, std::size_t& count, const std::function<void(const Match&)>& found,
                              PerLine per_line) const {
  const bool first_only = per_line == PerLine::FirstMatch;
  if (!literal_.empty()) {
    for (std::size_t at = folded_line.find(literal_); at != std::string_view::npos;
         at = folded_line.find(literal_, at + literal_.size())) {
      found({number, line, at, literal_.size()});
      if (++count >= limit) return false;
      if (first_only) break;
    }
    return true;
  }
  const re2::StringPiece text(line.data(), line.size());
  std::size_t pos = 0;
  std::optional<std::size_t> last_end;
  while (pos <= line.size()) {
    re2::StringPiece m;
    if (!regex_->Match(text, pos, line.size(), RE2::UNANCHORED, &m, 1)) break;
    auto start = static_cast<std::size_t>(m.data() - line.data());
    std::size_t end = start + m.size();
    if (start == end) {
      // After an empty match move one character on; one right at the previous match's end
      // is not taken.
      std::size_t step = end < line.size() ? std::max<std::size_t>(1, utf8::sequence_length(line, end)) : 1;
      pos = end + step;
      if (last_end == end) continue;
    } else {
      pos = end;
    }
    last_end = end;
    found({number, line, start, end - start});
    if (++count >= limit) return false;
    if (first_only) break;
  }
  return true;
}

void TextSearcher::search(std::string_view text, std::size_t limit, const std::function<void(const Match&)>& found,
                          PerLine per_line) const {
  std::size_t count = 0;
  if (limit == 0) return;
  if (!literal_.empty() && literal_.find('\n') != std::string::npos) return;  // no line holds a line feed
  if (literal_.empty() && !whole_text_pass_) {
    for_each_line(text, [&](std::size_t number, std::string_view line) {
      return match_line(line, line, number, limit, count, found, per_line);
    });
    return;
  }
  // Literals are looked for in `hay`: the text itself, or its copy with A to Z lowered (the
  // same length, the line feeds in the same places).
  std::string_view hay = text;
  if (fold_ascii_) {
    thread_local std::string folded;
    if (folded.size() < text.size()) folded.resize(text.size());
    unicode::lower_ascii(text, folded.data());
    hay = std::string_view(folded).substr(0, text.size());
  }
  // Find the next candidate in the whole text, match its line alone, go on after that line.
  const std::size_t n = text.size();
  const re2::StringPiece whole(text.data(), n);
  std::size_t pos = 0;      // always the start of a line
  std::size_t counted = 0;  // line feeds before this offset are counted in `lines_before`
  std::size_t lines_before = 0;
  while (pos < n) {
    std::size_t start;
    if (!literal_.empty()) {
      const void* hit = ::memmem(hay.data() + pos, n - pos, literal_.data(), literal_.size());
      if (!hit) return;
      start = static_cast<std::size_t>(static_cast<const char*>(hit) - hay.data());
    } else {
      re2::StringPiece m;
      if (!regex_->Match(whole, pos, n, RE2::UNANCHORED, &m, 1)) return;
      start = static_cast<std::size_t>(m.data() - text.data());
      if (start == n && text[n - 1] == '\n') return;  // past the last line
    }
    std::size_t line_start = pos;
    if (start > pos) {
      const void* nl = ::memrchr(text.data() + pos, '\n', start - pos);
      if (nl) line_start = static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) + 1;
    }
    lines_before += static_cast<std::size_t>(std::count(text.data() + counted, text.data() + line_start, '\n'));
    counted = line_start;
    const void* nl = std::memchr(text.data() + start, '\n', n - start);
    std::size_t line_end = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) : n;
    std::string_view line = text.substr(line_start, line_end - line_start);
    if (nl) line = without_carriage_return(line);
    if (!match_line(line, hay.substr(line_start, line.size()), lines_before + 1, limit, count, found, per_line)) return;
    pos = line_end + 1;
  }
}

void register_search_commands(CommandRegistry& registry) {
  registry.plain("search_files", &search_files, arg<std::string>("root"), arg<std::string>("pattern"),
                 arg<std::optional<SearchFileOptions>>("options"));
  registry.plain("search_text", &search_text, arg<std::string>("root"), arg<std::string>("query"),
                 arg<std::optional<SearchTextOptions>>("options"));
}

}  // namespace orbin
