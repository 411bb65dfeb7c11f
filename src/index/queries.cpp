// The index's queries: a look-up of the whole word (also for queries under three bytes), a
// trigram search with fuzzy scores (lines of files known unchanged sieved by the index alone),
// and a regular-expression search over the indexed files.
#include <algorithm>
#include <iterator>
#include <unordered_set>

#include "index/index_impl.hpp"
#include "index/line_cache.hpp"
#include "platform/file_buffer.hpp"
#include "search/text_searcher.hpp"
#include "text/glob.hpp"
#include "text/unicode.hpp"
#include "text/utf8.hpp"

namespace orbin {

namespace {

// Decides per file id, once per call, whether a posting's file is still indexed and passes
// the file pattern.
class FileGate {
 public:
  FileGate(const IndexStore::Impl& index, const std::optional<glob::Glob>& pattern)
      : index_(index), pattern_(pattern) {}
  const std::string* admit(FileId id) {
    auto [it, fresh] = seen_.try_emplace(id);
    if (fresh) {
      auto path = index_.file_path(id);
      if (path && (!pattern_ || pattern_->matches(*path))) it->second = std::move(path);
    }
    return it->second ? &*it->second : nullptr;
  }

 private:
  const IndexStore::Impl& index_;
  const std::optional<glob::Glob>& pattern_;
  std::unordered_map<FileId, std::optional<std::string>> seen_;
};

std::vector<IndexSearchResult> word_lookup(const IndexStore::Impl& index, const std::string& query,
                                           const IndexQuery& options, const std::optional<glob::Glob>& pattern) {
  std::vector<IndexSearchResult> results;
  auto word = index.find_word(unicode::to_lower(query));
  if (!word) return results;
  FileGate gate(index, pattern);
  LineCache lines;
  for (const Posting& p : index.postings_of(*word)) {
    if (results.size() >= options.max_results) break;
    const std::string* path = gate.admit(p.file);
    if (!path) continue;
    auto line = lines.line(p.file, *path, p.line);
    if (!line) continue;
    // The index holds lower-cased words: a case-sensitive lookup keeps the occurrences whose
    // text is the query exactly.
    if (options.case_sensitive &&
        std::string_view(*line).compare(std::min<std::size_t>(p.column - 1, line->size()), query.size(), query) != 0)
      continue;
    results.push_back({*path, p.line, p.column, std::move(*line), 1.0f});
  }
  return results;
}

// Which lines of unchanged files may hold the query, from the index alone; the others cannot
// match and are not read. A query with bytes outside ASCII can only be in a line that has some.
// An ASCII one lies in the line's ASCII characters (as typed, or lower-cased, which keeps them
// ASCII and makes every other character but two non-ASCII), so its word part lies in one of the
// line's words; when case does not count, a line with one of those two characters may hold it
// too.
class LineSieve {
 public:
  LineSieve(const IndexStore::Impl& index, std::string_view looked_for, bool case_sensitive)
      : index_(index), case_sensitive_(case_sensitive) {
    ascii_ = unicode::is_ascii(looked_for);
    part_ = word_part(looked_for);
    active_ = !ascii_ || !part_.empty();
  }

  // Whether every line of a posting of a word with this text may hold the query.
  bool word_may_hold(std::string_view word) const {
    return !active_ || (ascii_ && word.find(part_) != std::string_view::npos);
  }

  // Whether line `line` of file `file` may hold the query, when the posting's own word does not.
  bool may_hold(FileId file, std::uint32_t line) {
    if (!active_ || file >= index_.facts.size() || !index_.facts[file].unchanged) return true;
    const auto& f = index_.facts[file];
    if (!ascii_) return std::binary_search(f.wide_lines.begin(), f.wide_lines.end(), line);
    if (!case_sensitive_ && std::binary_search(f.folding_lines.begin(), f.folding_lines.end(), line)) return true;
    if (!places_) collect_places();
    return places_->count(place(file, line)) > 0;
  }

 private:
  static std::uint64_t place(FileId file, std::uint32_t line) { return (std::uint64_t{file} << 32) | line; }

  // The lines that hold a word containing the word part.
  void collect_places() {
    places_.emplace();
    std::optional<std::vector<WordId>> words;
    for (std::size_t i = 0; i + 3 <= part_.size(); ++i) {
      const auto& list = index_.trigrams[static_cast<std::size_t>(trigram_key(part_.data() + i))];
      if (!words) {
        words = list;
      } else {
        std::vector<WordId> both;
        std::set_intersection(words->begin(), words->end(), list.begin(), list.end(), std::back_inserter(both));
        words = std::move(both);
      }
      if (words->empty()) return;
    }
    for (WordId w : *words) {
      if (index_.words[w].text.find(part_) == std::string::npos) continue;
      for (const Posting& p : index_.postings_of(w)) places_->insert(place(p.file, p.line));
    }
  }

  const IndexStore::Impl& index_;
  const bool case_sensitive_;
  bool ascii_ = true;
  std::string_view part_;
  bool active_ = false;
  std::optional<std::unordered_set<std::uint64_t>> places_;
};

std::vector<IndexSearchResult> trigram_search(const IndexStore::Impl& index, const std::string& query,
                                              const IndexQuery& options, const std::optional<glob::Glob>& pattern) {
  const std::string q = unicode::to_lower(query);
  // The lists hold word ids in ascending order.
  std::optional<std::vector<WordId>> candidates;
  for (std::size_t i = 0; i + 3 <= q.size(); ++i) {
    // Windows that are not three stored-word bytes (so also those that split a character)
    // are not in the map.
    long key = trigram_key(q.data() + i);
    if (key < 0) continue;
    const auto& list = index.trigrams[static_cast<std::size_t>(key)];
    if (list.empty()) continue;
    if (!candidates) {
      candidates = list;
      continue;
    }
    std::vector<WordId> merged;
    std::set_intersection(candidates->begin(), candidates->end(), list.begin(), list.end(), std::back_inserter(merged));
    if (merged.empty())
      std::set_union(candidates->begin(), candidates->end(), list.begin(), list.end(), std::back_inserter(merged));
    candidates = std::move(merged);
  }
  if (!candidates) return word_lookup(index, query, options, pattern);

  const std::u32string q_chars = utf8::decode_code_points(q);
  std::vector<std::pair<float, WordId>> scored;
  for (WordId w : *candidates) {
    float s = word_score(index.words[w].text, q, q_chars);
    if (s > 0.3f) scored.emplace_back(s, w);
  }
  // The candidates' order is free; the best first lets the collection stop early with the
  // highest-scoring lines.
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });

  std::vector<IndexSearchResult> results;
  const std::uint64_t cap = 2 * options.max_results;
  FileGate gate(index, pattern);
  LineCache lines;
  // A line must hold the query as typed, or lower-cased; either way it then holds this.
  std::string looked_for = query;
  unicode::lower_ascii(query, looked_for.data());
  LineSieve sieve(index, options.case_sensitive ? std::string_view(looked_for) : std::string_view(q),
                  options.case_sensitive);
  for (const auto& [score, w] : scored) {
    if (results.size() >= cap) break;
    const bool every_line = sieve.word_may_hold(index.words[w].text);
    for (const Posting& p : index.postings_of(w)) {
      if (results.size() >= cap) break;
      if (!every_line && !sieve.may_hold(p.file, p.line)) continue;
      const std::string* path = gate.admit(p.file);
      if (!path) continue;
      auto line = lines.line(p.file, *path, p.line);
      if (!line) continue;
      bool holds = options.case_sensitive ? line->find(query) != std::string::npos
                                          : unicode::to_lower(*line).find(q) != std::string::npos;
      if (!holds) continue;
      results.push_back({*path, p.line, p.column, std::move(*line), score});
    }
  }
  std::stable_sort(results.begin(), results.end(),
                   [](const IndexSearchResult& a, const IndexSearchResult& b) { return a.score > b.score; });
  if (results.size() > options.max_results) results.resize(options.max_results);
  return results;
}

Result<std::vector<IndexSearchResult>> regex_search(const IndexStore::Impl& index, const std::string& query,
                                                    const IndexQuery& options,
                                                    const std::optional<glob::Glob>& pattern) {
  auto searcher = TextSearcher::from_expression(options.case_sensitive ? query : "(?i)" + query);
  if (!searcher) return fail(searcher.error());
  std::vector<std::pair<FileId, std::string>> files;
  index.files.for_each([&](FileId id, const IndexedFile& f) { files.emplace_back(id, f.path); });
  std::vector<IndexSearchResult> results;
  platform::FileBuffer buffer;
  for (const auto& [id, path] : files) {
    if (results.size() >= options.max_results) break;
    if (pattern && !pattern->matches(path)) continue;
    bool ok = buffer.fill_file(path);
    if (!ok || !utf8::is_valid(buffer.view())) continue;
    searcher->search(
        buffer.view(), options.max_results - results.size(),
        [&](const TextSearcher::Match& m) {
          results.push_back({path, m.line_number, m.column + 1, std::string(m.line), 1.0f});
        },
        TextSearcher::PerLine::FirstMatch);
  }
  return results;
}

}  // namespace

Result<std::vector<IndexSearchResult>> IndexStore::search(const std::string& query, const IndexQuery& options) const {
  std::lock_guard lock(impl_->command_mutex);
  if (query.empty()) return std::vector<IndexSearchResult>{};
  std::optional<glob::Glob> pattern;
  if (options.file_pattern)
    if (auto g = glob::Glob::compile(*options.file_pattern)) pattern = std::move(*g);
  impl_->take_changes();
  if (options.regex) return regex_search(*impl_, query, options, pattern);
  if (options.whole_word || query.size() < 3) return word_lookup(*impl_, query, options, pattern);
  return trigram_search(*impl_, query, options, pattern);
}

}  // namespace orbin
