// The index's queries: a look-up of the whole word (also for queries under three bytes), a
// trigram search with fuzzy scores (lines of files known unchanged sieved by the index alone),
// and a regular-expression search over the indexed files.
#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <iterator>
#include <span>
#include <unordered_set>

#include "index/index_impl.hpp"
#include "index/line_cache.hpp"
#include "platform/file_buffer.hpp"
#include "search/prefilter.hpp"
#include "search/text_searcher.hpp"
#include "text/glob.hpp"
#include "text/unicode.hpp"
#include "text/utf8.hpp"

namespace orbin {

namespace {

// The words that contain `part` (bytes of stored words, at least three), ascending, from the
// trigram lists.
std::vector<WordId> words_containing(const IndexStore::Impl& index, std::string_view part) {
  std::optional<std::vector<WordId>> words;
  for (std::size_t i = 0; i + 3 <= part.size(); ++i) {
    const auto& list = index.trigram_words(static_cast<std::size_t>(trigram_key(part.data() + i)));
    if (!words) {
      words = list;
    } else {
      std::vector<WordId> both;
      std::set_intersection(words->begin(), words->end(), list.begin(), list.end(), std::back_inserter(both));
      words = std::move(both);
    }
    if (words->empty()) break;
  }
  if (!words) return {};
  std::erase_if(*words, [&](WordId w) { return index.words[w].text.find(part) == std::string::npos; });
  return std::move(*words);
}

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

// Reads the files of a loop's coming lines ahead, several at once, in windows that grow: a query
// that stops after a few lines reads little more than it needs, and one that goes through many
// files keeps the cores busy (one file after another, reading was most of a query's time).
class FilesAhead {
 public:
  // Before the line of `coming.front()` is fetched: when its file is not read yet, reads it and
  // the next files of `coming` whose lines the loop will fetch (`fetched` says which), at most
  // `wanted` files (the results still wanted: a file gives one or more, when its lines hold).
  template <class Fetched>
  void before(LineCache& lines, FileGate& gate, std::span<const Posting> coming, std::size_t wanted,
              Fetched&& fetched) {
    if (coming.empty() || lines.has(coming.front().file)) return;
    const std::size_t count = std::min(window_, std::max<std::size_t>(wanted, 1));
    std::vector<std::pair<FileId, const std::string*>> files;
    for (const Posting& p : coming) {
      if (files.size() >= count) break;
      // A word's postings come by file, so a file's come together.
      if ((!files.empty() && files.back().first == p.file) || lines.has(p.file) || !fetched(p)) continue;
      if (const std::string* path = gate.admit(p.file)) files.emplace_back(p.file, path);
    }
    lines.read_ahead(files);
    window_ = std::min(window_ * 2, kLargestWindow);
  }

 private:
  static constexpr std::size_t kFirstWindow = 64, kLargestWindow = 256;
  std::size_t window_ = kFirstWindow;
};

std::vector<IndexSearchResult> word_lookup(const IndexStore::Impl& index, const std::string& query,
                                           const IndexQuery& options, const std::optional<glob::Glob>& pattern) {
  std::vector<IndexSearchResult> results;
  auto word = index.find_word(unicode::to_lower(query));
  if (!word) return results;
  FileGate gate(index, pattern);
  LineCache lines;
  FilesAhead ahead;
  const std::vector<Posting> postings = index.postings_of(*word);
  for (std::size_t i = 0; i < postings.size(); ++i) {
    const Posting& p = postings[i];
    if (results.size() >= options.max_results) break;
    const std::string* path = gate.admit(p.file);
    if (!path) continue;
    ahead.before(lines, gate, std::span(postings).subspan(i), options.max_results - results.size(),
                 [](const Posting&) { return true; });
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
// line's words; when case does not count, a line with one of those two characters (U+0130 and
// U+212A, which lower-case to i and k) may hold it too, if it has an i or a k.
class LineSieve {
 public:
  LineSieve(const IndexStore::Impl& index, std::string_view looked_for, bool case_sensitive)
      : index_(index),
        looked_for_(looked_for),
        folding_counts_(!case_sensitive && looked_for.find_first_of("ik") != std::string_view::npos) {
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
    if (folding_counts_) {
      auto at = std::lower_bound(f.folding_lines.begin(), f.folding_lines.end(), line);
      if (at != f.folding_lines.end() && *at == line)
        return folding_line_may_hold(f, static_cast<std::size_t>(at - f.folding_lines.begin()));
    }
    if (!places_) collect_places();
    return places_->count(place(file, line)) > 0;
  }

  // Whether some line of file `file` may hold the query, when the posting's own word does not:
  // a common word has postings in most files, and most of them are ruled out at once here.
  // Reads no postings (it is asked while a word's postings are held): prepare() first.
  bool file_may_hold(FileId file) {
    if (!active_ || file >= index_.facts.size() || !index_.facts[file].unchanged) return true;
    const auto& f = index_.facts[file];
    if (!ascii_) return !f.wide_lines.empty();
    if (folding_counts_ && some_folding_line_may_hold(file)) return true;
    if (!places_) return true;  // not prepared: no file is ruled out
    return file < place_files_.size() && place_files_[file];
  }
  // Makes what file_may_hold needs, before it is asked.
  void prepare() {
    if (active_ && ascii_ && !places_) collect_places();
  }

 private:
  static std::uint64_t place(FileId file, std::uint32_t line) { return (std::uint64_t{file} << 32) | line; }

  // The line's lower-cased text, when the index kept it, decides as the search itself would.
  bool folding_line_may_hold(const IndexStore::Impl::FileFacts& f, std::size_t i) const {
    return i >= f.folding_lowered.size() || f.folding_lowered[i].find(looked_for_) != std::string_view::npos;
  }
  // Asked for every posting of a word: decided once per file.
  bool some_folding_line_may_hold(FileId file) {
    if (folding_files_.size() <= file) folding_files_.resize(index_.facts.size(), kUndecided);
    auto& decided = folding_files_[file];
    if (decided == kUndecided) {
      const auto& f = index_.facts[file];
      decided = kNo;
      for (std::size_t i = 0; i < f.folding_lines.size() && decided == kNo; ++i)
        if (folding_line_may_hold(f, i)) decided = kYes;
    }
    return decided == kYes;
  }

  // The lines that hold a word containing the word part, and their files.
  void collect_places() {
    places_.emplace();
    for (WordId w : words_containing(index_, part_))
      for (const Posting& p : index_.postings_of(w)) {
        places_->insert(place(p.file, p.line));
        if (p.file >= place_files_.size()) place_files_.resize(p.file + 1, false);
        place_files_[p.file] = true;
      }
  }

  const IndexStore::Impl& index_;
  const std::string_view looked_for_;
  const bool folding_counts_;  // lines with U+0130 or U+212A may hold the query
  bool ascii_ = true;
  std::string_view part_;
  bool active_ = false;
  std::optional<std::unordered_set<std::uint64_t>> places_;
  std::vector<bool> place_files_;  // by FileId
  enum : std::int8_t { kUndecided = -1, kNo, kYes };
  std::vector<std::int8_t> folding_files_;  // by FileId: whether a folding line may hold the query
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
    const auto& list = index.trigram_words(static_cast<std::size_t>(key));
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
  FilesAhead ahead;
  // A line must hold the query as typed, or lower-cased; either way it then holds this.
  std::string looked_for = query;
  unicode::lower_ascii(query, looked_for.data());
  LineSieve sieve(index, options.case_sensitive ? std::string_view(looked_for) : std::string_view(q),
                  options.case_sensitive);
  for (const auto& [score, w] : scored) {
    if (results.size() >= cap) break;
    const bool every_line = sieve.word_may_hold(index.words[w].text);
    std::vector<Posting> postings;
    if (every_line) {
      postings = index.postings_of(w);
    } else {
      sieve.prepare();
      index.read_postings(w, [&](const std::vector<Posting>& all) {
        for (const Posting& p : all)
          if (sieve.file_may_hold(p.file)) postings.push_back(p);
      });
    }
    // A word's postings come by file and line: a line is read and tested once, not once per
    // occurrence of the word in it (a long line may hold thousands).
    struct TestedLine {
      FileId file;
      std::uint32_t number;
      const std::string* path;
      bool holds;
      std::string text;
    };
    std::optional<TestedLine> last;
    for (std::size_t i = 0; i < postings.size(); ++i) {
      const Posting& p = postings[i];
      if (results.size() >= cap) break;
      if (!last || last->file != p.file || last->number != p.line) {
        if (!every_line && !sieve.may_hold(p.file, p.line)) continue;
        const std::string* path = gate.admit(p.file);
        if (!path) continue;
        ahead.before(lines, gate, std::span(postings).subspan(i), cap - results.size(),
                     [&](const Posting& q) { return every_line || sieve.may_hold(q.file, q.line); });
        auto line = lines.line(p.file, *path, p.line);
        if (!line) continue;
        bool holds = options.case_sensitive ? line->find(query) != std::string::npos
                                            : unicode::to_lower(*line).find(q) != std::string::npos;
        last = TestedLine{p.file, p.line, path, holds, std::move(*line)};
      }
      if (last->holds) results.push_back({*last->path, p.line, p.column, last->text, score});
    }
  }
  std::stable_sort(results.begin(), results.end(),
                   [](const IndexSearchResult& a, const IndexSearchResult& b) { return a.score > b.score; });
  if (results.size() > options.max_results) results.resize(options.max_results);
  return results;
}

// Which files known unchanged may hold a match of an expression, from the index alone: unless
// an atom of the prefilter holds s or k and the file has a character folding to them, the
// atom's ASCII stretches lie in ASCII text of the file, and each run of word bytes in them
// inside one of the file's words; an atom with bytes outside ASCII needs a line that has some.
// Files not known unchanged may always hold a match.
class AtomFilter {
 public:
  AtomFilter(const IndexStore::Impl& index, const std::string& expression)
      : index_(index), prefilter_(expression, quiet_options()) {
    if (prefilter_.atoms().empty()) return;  // nothing that every match holds
    std::vector<std::string> parts;
    for (const auto& text : prefilter_.atoms()) {
      Atom atom{!unicode::is_ascii(text), text.find_first_of("sk") != std::string::npos, 0};
      for (std::string_view part : word_parts(text)) {
        auto at = std::find(parts.begin(), parts.end(), part);
        if (at == parts.end() && parts.size() == kMostParts) continue;  // a part left out asks for nothing
        if (at == parts.end()) at = parts.insert(parts.end(), std::string(part));
        atom.parts |= std::uint64_t{1} << (at - parts.begin());
      }
      atoms_.push_back(atom);
    }
    find_parts(parts);
    active_ = true;
  }

  bool may_match(FileId id) {
    if (!active_ || id >= index_.facts.size() || id >= file_parts_.size()) return true;
    const auto& facts = index_.facts[id];
    if (!facts.unchanged) return true;
    const bool folding = !facts.folding_lines.empty();
    const std::uint64_t parts = file_parts_[id] | everywhere_;
    present_.clear();
    std::uint64_t key = 0;  // the atoms present, while there are few enough to name them so
    for (std::size_t i = 0; i < atoms_.size(); ++i) {
      const Atom& atom = atoms_[i];
      bool in_words = !(atom.wide && facts.wide_lines.empty()) && (atom.parts & parts) == atom.parts;
      if (!in_words && !(atom.folds && folding)) continue;
      present_.push_back(static_cast<int>(i));
      if (i < 64) key |= std::uint64_t{1} << i;
    }
    // Most files share a few sets of atoms: each set is put to the prefilter once.
    auto known = atoms_.size() <= 64 ? decided_.find(key) : decided_.end();
    if (known != decided_.end()) return known->second;
    bool admitted = prefilter_.admits(present_);
    if (atoms_.size() <= 64) decided_.emplace(key, admitted);
    return admitted;
  }

 private:
  static RE2::Options quiet_options() {
    RE2::Options options;
    options.set_log_errors(false);
    return options;
  }

  static constexpr std::size_t kMostParts = 64;
  // Postings read to learn which files hold the parts, cheapest parts first; a part beyond it
  // counts as held by every file.
  static constexpr std::size_t kMostPostings = std::size_t{8} << 20;

  // The files whose words hold each part, from the postings of those words.
  void find_parts(const std::vector<std::string>& parts) {
    struct Found {
      std::size_t part;
      std::vector<WordId> words;
      std::size_t postings = 0;
    };
    std::vector<Found> found;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      Found f{i, words_containing(index_, parts[i])};
      for (WordId w : f.words) index_.read_postings(w, [&](const auto& list) { f.postings += list.size(); });
      found.push_back(std::move(f));
    }
    std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.postings < b.postings; });
    file_parts_.assign(index_.next_file_id.load(), 0);
    std::size_t read = 0;
    for (const auto& f : found) {
      const std::uint64_t bit = std::uint64_t{1} << f.part;
      if (read + f.postings > kMostPostings) {
        everywhere_ |= bit;
        continue;
      }
      read += f.postings;
      for (WordId w : f.words)
        index_.read_postings(w, [&](const auto& list) {
          for (const Posting& p : list)
            if (p.file < file_parts_.size()) file_parts_[p.file] |= bit;
        });
    }
  }

  struct Atom {
    bool wide;            // it has bytes outside ASCII
    bool folds;           // it has an s or a k, which U+017F and U+212A fold to
    std::uint64_t parts;  // the word runs it holds, one bit each
  };
  const IndexStore::Impl& index_;
  Prefilter prefilter_;
  bool active_ = false;
  std::vector<Atom> atoms_;
  std::vector<std::uint64_t> file_parts_;  // by FileId: the parts that its words hold
  std::uint64_t everywhere_ = 0;           // parts taken as held by every file
  std::vector<int> present_;
  std::unordered_map<std::uint64_t, bool> decided_;  // by set of atoms present
};

// The first match of each line of the files that may hold one, in the order of their ids. Files
// are read and searched in parallel, a window at a time, and their results taken in order up
// to the limit, so the answer is that of reading them one after another. Windows grow, so that
// a query with many results stops after reading little and one with few keeps every core busy.
Result<std::vector<IndexSearchResult>> regex_search(const IndexStore::Impl& index, const std::string& query,
                                                    const IndexQuery& options,
                                                    const std::optional<glob::Glob>& pattern) {
  const std::string expression = options.case_sensitive ? query : "(?i)" + query;
  auto searcher = TextSearcher::from_expression(expression);
  if (!searcher) return fail(searcher.error());
  AtomFilter filter(index, expression);
  // The files in the order of their ids, which is the order they were indexed in: the filter
  // needs no path, so only the files that pass it are looked up (a walk of the whole file map
  // costs more than the search of a few files). The paths stay in place: the index does not
  // change during a command.
  std::vector<const std::string*> files;
  for (FileId id = 1, end = index.next_file_id.load(); id < end; ++id) {
    if (!filter.may_match(id)) continue;
    const std::string* path = index.files.with(id, [&](const auto& map) -> const std::string* {
      auto it = map.find(id);
      return it == map.end() ? nullptr : &it->second.path;
    });
    if (path && (!pattern || pattern->matches(*path))) files.push_back(path);
  }
  std::vector<IndexSearchResult> results;
  std::vector<std::vector<IndexSearchResult>> found;
  constexpr std::size_t kFirstWindow = 64, kLargestWindow = 4096;
  for (std::size_t start = 0, window = kFirstWindow; start < files.size() && results.size() < options.max_results;
       start += window, window = std::min(window * 2, kLargestWindow)) {
    const std::size_t end = std::min(files.size(), start + window);
    const std::size_t room = options.max_results - results.size();
    found.resize(end - start);
    tbb::parallel_for(start, end, [&](std::size_t i) {
      auto& out = found[i - start];
      out.clear();
      thread_local platform::FileBuffer buffer;
      if (buffer.fill_file(*files[i])) {
        searcher->search(
            buffer.view(), room,
            [&](const TextSearcher::Match& m) {
              out.push_back({*files[i], m.line_number, m.column + 1, std::string(m.line), 1.0f});
            },
            TextSearcher::PerLine::FirstMatch);
        // A file that is not UTF-8 is skipped; only one with matches needs the check.
        if (!out.empty() && !utf8::is_valid(buffer.view())) out.clear();
      }
      buffer.trim();
    });
    for (std::size_t i = start; i < end && results.size() < options.max_results; ++i) {
      auto& out = found[i - start];
      std::size_t take = std::min(out.size(), options.max_results - results.size());
      std::move(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(take), std::back_inserter(results));
    }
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
