#include "commands/index.hpp"

#include <fcntl.h>
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/concurrent_vector.h>
#include <oneapi/tbb/enumerable_thread_specific.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/spin_mutex.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstring>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>

#include "commands/search.hpp"
#include "core/glob.hpp"
#include "core/json_read.hpp"
#include "core/os_error.hpp"
#include "core/unicode.hpp"
#include "core/utf8.hpp"
#include "platform/file_buffer.hpp"
#include "platform/walker.hpp"

namespace orbin {

namespace {

constexpr std::size_t kIndexDepth = 50;
constexpr std::uint64_t kDefaultMaxFileSize = 1048576;
constexpr std::uint64_t kUpdateMaxFileSize = 1048576;
constexpr std::size_t kBinaryProbeBytes = 8192;
constexpr std::uint64_t kPostingOverhead = 24;
constexpr std::size_t kKeptScratchBytes = 16 * 1024 * 1024;
// Positions are kept in 32 bits; a file this large could not have them all.
constexpr std::uint64_t kLargestIndexableFile = 0xFFFFFFFFull;

using WordId = std::uint32_t;
using FileId = std::uint32_t;

struct Posting {
  std::uint32_t line;    // from 1
  std::uint32_t column;  // byte offset in the line + 1
  FileId file;
};

struct WordRecord {
  explicit WordRecord(std::string_view t) : text(t) {}
  std::string text;
  mutable tbb::spin_mutex lock;
  std::vector<Posting> postings;  // in the order they were added; empty: not in the word map
};

struct IndexedFile {
  std::string path;
  std::vector<WordId> words;  // distinct
};

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// A hash map split into shards, each behind its own mutex, so that workers touching different
// keys rarely meet.
template <class K, class V, class Hash = std::hash<K>, class Eq = std::equal_to<K>>
class ShardedMap {
 public:
  using Map = std::unordered_map<K, V, Hash, Eq>;

  template <class Key, class F>
  auto with(const Key& key, F&& f) {
    Shard& s = shards_[Hash{}(key) % kShards];
    std::lock_guard lock(s.mutex);
    return f(s.map);
  }
  template <class Key, class F>
  auto with(const Key& key, F&& f) const {
    const Shard& s = shards_[Hash{}(key) % kShards];
    std::lock_guard lock(s.mutex);
    return f(s.map);
  }
  std::size_t size() const {
    std::size_t n = 0;
    for (const auto& s : shards_) {
      std::lock_guard lock(s.mutex);
      n += s.map.size();
    }
    return n;
  }
  void clear() {
    for (auto& s : shards_) {
      std::lock_guard lock(s.mutex);
      Map().swap(s.map);
    }
  }
  // Visits every entry, shard by shard in the maps' own order.
  template <class F>
  void for_each(F&& f) const {
    for (const auto& s : shards_) {
      std::lock_guard lock(s.mutex);
      for (const auto& [k, v] : s.map) f(k, v);
    }
  }

 private:
  static constexpr std::size_t kShards = 64;
  struct Shard {
    mutable std::mutex mutex;
    Map map;
  };
  std::array<Shard, kShards> shards_;
};

// Trigrams of stored words are three bytes of [a-z0-9_]: a small dense key space.
constexpr int kTrigramAlphabet = 37;
constexpr std::size_t kTrigramCount = kTrigramAlphabet * kTrigramAlphabet * kTrigramAlphabet;

int trigram_letter(unsigned char c) {
  if (c >= 'a' && c <= 'z') return c - 'a';
  if (c >= '0' && c <= '9') return 26 + (c - '0');
  if (c == '_') return 36;
  return -1;
}

// The key of three bytes, or -1 when they cannot be a trigram of a stored word.
long trigram_key(const char* p) {
  int a = trigram_letter(static_cast<unsigned char>(p[0]));
  int b = trigram_letter(static_cast<unsigned char>(p[1]));
  int c = trigram_letter(static_cast<unsigned char>(p[2]));
  if (a < 0 || b < 0 || c < 0) return -1;
  return (a * kTrigramAlphabet + b) * kTrigramAlphabet + c;
}


std::size_t levenshtein(const std::u32string& a, const std::u32string& b) {
  std::vector<std::size_t> previous(b.size() + 1), current(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) previous[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    current[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      std::size_t substitution = previous[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      current[j] = std::min({previous[j] + 1, current[j - 1] + 1, substitution});
    }
    previous.swap(current);
  }
  return previous[b.size()];
}

bool is_subsequence(const std::u32string& needle, const std::u32string& hay) {
  std::size_t k = 0;
  for (char32_t c : hay)
    if (k < needle.size() && c == needle[k]) ++k;
  return k == needle.size();
}

// How well a stored word matches the lower-cased query; 0 when it does not.
float word_score(std::string_view word, std::string_view q, const std::u32string& q_chars) {
  if (word == q) return 1.0f;
  if (word.starts_with(q)) return 0.9f;
  if (word.find(q) != std::string_view::npos) return 0.8f;
  std::u32string w_chars = utf8::decode_code_points(word);
  if (is_subsequence(q_chars, w_chars)) return 0.6f;
  std::size_t longest = std::max(word.size(), q.size());
  if (longest == 0) return 0.0f;
  const float l = static_cast<float>(longest);
  // The distance is at least the difference in length, which may already rule the word out.
  std::size_t length_gap =
      w_chars.size() > q_chars.size() ? w_chars.size() - q_chars.size() : q_chars.size() - w_chars.size();
  if (static_cast<float>(length_gap) / l >= 0.4f) return 0.0f;
  float ratio = static_cast<float>(levenshtein(q_chars, w_chars)) / l;
  if (ratio >= 0.4f) return 0.0f;
  return 0.5f * (1.0f - ratio);
}

// The lines that one search call fetches, read once per file: the first fetch reads the whole
// file and keeps where its lines start, later ones read only their line.
class LineCache {
 public:
  std::optional<std::string> line(FileId id, const std::string& path, std::uint64_t number) {
    auto [it, fresh] = files_.try_emplace(id);
    File& f = it->second;
    if (fresh) return load(f, path, number);
    if (!f.readable || number == 0 || number > f.starts.size()) return std::nullopt;
    auto [begin, end] = span(f, number);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string bytes(end - begin, '\0');
    ssize_t n = ::pread(fd, bytes.data(), bytes.size(), static_cast<off_t>(begin));
    ::close(fd);
    if (n != static_cast<ssize_t>(bytes.size())) return std::nullopt;
    return finish(std::move(bytes), number < f.starts.size() || f.ends_with_newline);
  }

 private:
  struct File {
    bool readable = false;
    bool ends_with_newline = false;
    std::uint64_t size = 0;
    std::vector<std::uint64_t> starts;
  };

  // Where line `number` lies, without its line feed.
  static std::pair<std::uint64_t, std::uint64_t> span(const File& f, std::uint64_t number) {
    std::uint64_t begin = f.starts[number - 1];
    std::uint64_t end = number < f.starts.size() ? f.starts[number] - 1 : f.size - (f.ends_with_newline ? 1 : 0);
    return {begin, end};
  }

  // A line read up to its line feed loses one carriage return before it; it must be UTF-8.
  static std::optional<std::string> finish(std::string bytes, bool had_newline) {
    if (had_newline && !bytes.empty() && bytes.back() == '\r') bytes.pop_back();
    if (!utf8::is_valid(bytes)) return std::nullopt;
    return bytes;
  }

  std::optional<std::string> load(File& f, const std::string& path, std::uint64_t number) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st;
    std::size_t hint = ::fstat(fd, &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
    platform::FileBuffer buffer;
    bool ok = buffer.fill(fd, hint);
    ::close(fd);
    if (!ok) return std::nullopt;
    std::string_view text = buffer.view();
    f.readable = true;
    f.size = text.size();
    f.ends_with_newline = !text.empty() && text.back() == '\n';
    if (!text.empty()) f.starts.push_back(0);
    for (const char* p = text.data();
         (p = static_cast<const char*>(std::memchr(p, '\n', text.data() + text.size() - p)));) {
      ++p;
      if (p < text.data() + text.size()) f.starts.push_back(static_cast<std::uint64_t>(p - text.data()));
    }
    if (number == 0 || number > f.starts.size()) return std::nullopt;
    auto [begin, end] = span(f, number);
    return finish(std::string(text.substr(begin, end - begin)), number < f.starts.size() || f.ends_with_newline);
  }

  std::unordered_map<FileId, File> files_;
};

}  // namespace

WordScanner::WordScanner() {
  for (int b = 0; b < 256; ++b) {
    bool letter = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || b == '_';
    starts_[b] = letter;
    continues_[b] = letter || (b >= '0' && b <= '9');
  }
}

struct IndexStore::Impl {
  WordScanner scanner;
  // Commands never overlap on the event loop; this keeps them apart even if one day they do.
  mutable std::mutex command_mutex;

  ShardedMap<std::string, WordId, StringHash, std::equal_to<>> dictionary;  // every word seen since the clear
  tbb::concurrent_vector<WordRecord> words;                                 // by WordId
  std::atomic<std::uint64_t> live_words{0};                                 // words that have postings
  std::vector<std::vector<WordId>> trigrams = std::vector<std::vector<WordId>>(kTrigramCount);
  std::size_t words_in_trigrams = 0;  // words [0, this) are in their trigrams' lists
  ShardedMap<FileId, IndexedFile> files;
  ShardedMap<std::string, FileId, StringHash, std::equal_to<>> paths;
  mutable std::shared_mutex root_mutex;
  std::string root_path;
  std::atomic<std::uint64_t> memory_bytes{0};
  std::atomic<FileId> next_file_id{1};

  WordId intern(std::string_view word) {
    return dictionary.with(word, [&](auto& map) {
      auto it = map.find(word);
      if (it != map.end()) return it->second;
      auto slot = words.emplace_back(word);
      auto new_id = static_cast<WordId>(slot - words.begin());
      map.emplace(std::string(word), new_id);
      return new_id;
    });
  }

  // Adds the words created since the last call to the trigram lists: a word enters them once,
  // when it is first seen, and stays until a clear. Done after indexing rather than per word,
  // so that workers never meet on the lists of common trigrams.
  void add_new_words_to_trigrams() {
    for (std::size_t w = words_in_trigrams; w < words.size(); ++w) {
      const std::string& text = words[w].text;
      for (std::size_t i = 0; i + 3 <= text.size(); ++i) {
        auto& list = trigrams[static_cast<std::size_t>(trigram_key(text.data() + i))];
        if (list.empty() || list.back() != w) list.push_back(static_cast<WordId>(w));
      }
    }
    words_in_trigrams = words.size();
  }

  void remove_file(const std::string& path) {
    auto id = paths.with(path, [&](auto& map) -> std::optional<FileId> {
      auto it = map.find(path);
      if (it == map.end()) return std::nullopt;
      FileId found = it->second;
      map.erase(it);
      return found;
    });
    if (!id) return;
    auto file = files.with(*id, [&](auto& map) -> std::optional<IndexedFile> {
      auto it = map.find(*id);
      if (it == map.end()) return std::nullopt;
      IndexedFile f = std::move(it->second);
      map.erase(it);
      return f;
    });
    if (!file) return;
    for (WordId w : file->words) {
      WordRecord& record = words[w];
      std::lock_guard lock(record.lock);
      if (record.postings.empty()) continue;
      std::erase_if(record.postings, [&](const Posting& p) { return p.file == *id; });
      if (record.postings.empty()) {
        std::vector<Posting>().swap(record.postings);
        --live_words;
      }
    }
  }

  // Postings gathered by one worker before they join the word map: workers never wait on a
  // shared word's list while they index.
  struct Gathered {
    std::vector<std::vector<Posting>> by_word;           // by WordId
    std::vector<WordId> touched;                         // words with postings here, in first-seen order
    std::vector<FileId> last_file;                       // by WordId: the last file that had the word
    std::unordered_map<std::string_view, WordId> known;  // views of the words' own texts

    std::vector<Posting>& postings(WordId w) {
      if (w >= by_word.size()) {
        by_word.resize(w + 1);
        last_file.resize(w + 1, 0);
      }
      return by_word[w];
    }
  };

  WordId lookup(Gathered& g, std::string_view word) {
    auto it = g.known.find(word);
    if (it != g.known.end()) return it->second;
    WordId w = intern(word);
    g.known.emplace(std::string_view(words[w].text), w);
    return w;
  }

  // Moves one word's postings from every worker into the word map.
  void join_word(WordId w, const std::vector<Gathered*>& parts) {
    WordRecord& record = words[w];
    std::size_t total = record.postings.size();
    for (const Gathered* g : parts)
      if (w < g->by_word.size()) total += g->by_word[w].size();
    if (total == record.postings.size()) return;
    std::lock_guard lock(record.lock);
    if (record.postings.empty()) ++live_words;
    record.postings.reserve(total);
    for (Gathered* g : parts) {
      if (w >= g->by_word.size()) continue;
      auto& mine = g->by_word[w];
      record.postings.insert(record.postings.end(), mine.begin(), mine.end());
      std::vector<Posting>().swap(mine);
    }
  }

  // Moves gathered postings into the word map, word by word.
  void join(Gathered& g) {
    for (WordId w : g.touched) {
      WordRecord& record = words[w];
      std::lock_guard lock(record.lock);
      if (record.postings.empty()) ++live_words;
      auto& mine = g.by_word[w];
      record.postings.insert(record.postings.end(), mine.begin(), mine.end());
      std::vector<Posting>().swap(mine);
    }
    g.touched.clear();
  }

  Result<void> index_file(const std::string& path, std::uint64_t max_file_size) {
    Gathered g;
    auto r = index_file(path, max_file_size, g);
    join(g);
    return r;
  }

  Result<void> index_file(const std::string& path, std::uint64_t max_file_size, Gathered& g) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return fail(last_os_error());
    auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > max_file_size || size > kLargestIndexableFile) return {};
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(last_os_error());
    thread_local platform::FileBuffer buffer;
    if (!buffer.fill(fd, static_cast<std::size_t>(size))) {
      std::string cause = last_os_error();
      ::close(fd);
      return fail(cause);
    }
    ::close(fd);
    std::string_view text = buffer.view();
    // A NUL among the first bytes marks a binary file, which keeps what it had.
    if (std::memchr(text.data(), 0, std::min(text.size(), kBinaryProbeBytes))) return {};
    remove_file(path);
    if (!utf8::is_valid(text) || text.size() > kLargestIndexableFile) {
      buffer.trim();
      return fail(std::string(utf8::kStreamNotUtf8));
    }
    FileId id = next_file_id.fetch_add(1);
    paths.with(path, [&](auto& map) { map.insert_or_assign(path, id); });

    thread_local std::string lowered;
    if (lowered.size() < text.size()) lowered.resize(text.size());
    unicode::lower_ascii(text, lowered.data());
    IndexedFile indexed{path, {}};
    std::uint64_t added_bytes = 0;
    for_each_line(text, [&](std::size_t number, std::string_view line) {
      std::size_t line_offset = static_cast<std::size_t>(line.data() - text.data());
      scanner.scan(line, [&](std::size_t offset, std::size_t length) {
        WordId w = lookup(g, std::string_view(lowered).substr(line_offset + offset, length));
        auto& list = g.postings(w);
        if (list.empty()) g.touched.push_back(w);
        list.push_back({static_cast<std::uint32_t>(number), static_cast<std::uint32_t>(offset + 1), id});
        if (g.last_file[w] != id) {
          g.last_file[w] = id;
          indexed.words.push_back(w);
        }
        added_bytes += length + kPostingOverhead;
      });
      return true;
    });
    memory_bytes += added_bytes;
    files.with(id, [&](auto& map) { map.insert_or_assign(id, std::move(indexed)); });
    buffer.trim();
    if (lowered.size() > kKeptScratchBytes) std::string().swap(lowered);
    return {};
  }

  void clear() {
    dictionary.clear();
    tbb::concurrent_vector<WordRecord>().swap(words);
    live_words = 0;
    for (auto& list : trigrams) std::vector<WordId>().swap(list);
    words_in_trigrams = 0;
    files.clear();
    paths.clear();
    next_file_id = 1;
    memory_bytes = 0;
  }

  IndexStats stats() const {
    IndexStats s;
    s.total_files = files.size();
    s.total_words = live_words.load();
    s.memory_bytes = memory_bytes.load();
    std::shared_lock lock(root_mutex);
    s.root_path = root_path;
    return s;
  }

  std::optional<std::string> file_path(FileId id) const {
    return files.with(id, [&](const auto& map) -> std::optional<std::string> {
      auto it = map.find(id);
      if (it == map.end()) return std::nullopt;
      return it->second.path;
    });
  }

  std::vector<Posting> postings_of(WordId w) const {
    const WordRecord& record = words[w];
    std::lock_guard lock(record.lock);
    return record.postings;
  }

  std::optional<WordId> find_word(std::string_view word) const {
    return dictionary.with(word, [&](const auto& map) -> std::optional<WordId> {
      auto it = map.find(word);
      if (it == map.end()) return std::nullopt;
      return it->second;
    });
  }
};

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

std::vector<WordId> sorted(std::vector<WordId> v) {
  std::sort(v.begin(), v.end());
  return v;
}

std::vector<IndexSearchResult> trigram_search(const IndexStore::Impl& index, const std::string& query,
                                              const IndexQuery& options, const std::optional<glob::Glob>& pattern) {
  const std::string q = unicode::to_lower(query);
  std::optional<std::vector<WordId>> candidates;
  for (std::size_t i = 0; i + 3 <= q.size(); ++i) {
    // Windows that are not three stored-word bytes (so also those that split a character)
    // are not in the map.
    long key = trigram_key(q.data() + i);
    if (key < 0) continue;
    const auto& list = index.trigrams[static_cast<std::size_t>(key)];
    if (list.empty()) continue;
    std::vector<WordId> set = sorted(list);
    if (!candidates) {
      candidates = std::move(set);
      continue;
    }
    std::vector<WordId> merged;
    std::set_intersection(candidates->begin(), candidates->end(), set.begin(), set.end(), std::back_inserter(merged));
    if (merged.empty())
      std::set_union(candidates->begin(), candidates->end(), set.begin(), set.end(), std::back_inserter(merged));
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
  for (const auto& [score, w] : scored) {
    if (results.size() >= cap) break;
    for (const Posting& p : index.postings_of(w)) {
      if (results.size() >= cap) break;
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
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st;
    std::size_t hint = ::fstat(fd, &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
    bool ok = buffer.fill(fd, hint);
    ::close(fd);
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

IndexStore::IndexStore() : impl_(std::make_unique<Impl>()) {}
IndexStore::~IndexStore() = default;

Result<IndexStats> IndexStore::build(const std::string& root, const std::vector<std::string>& file_extensions,
                                     std::uint64_t max_file_size, const std::vector<std::string>& exclude_dirs) {
  std::lock_guard lock(impl_->command_mutex);
  struct stat st;
  if (::stat(root.c_str(), &st) != 0) return fail("Root path does not exist: " + root);
  impl_->clear();
  {
    std::unique_lock root_lock(impl_->root_mutex);
    impl_->root_path = root;
  }
  const std::unordered_set<std::string> excluded(exclude_dirs.begin(), exclude_dirs.end());
  std::unordered_set<std::string> extensions;
  for (const auto& e : file_extensions) extensions.insert(unicode::to_lower(e));

  platform::WalkOptions walk_options;
  walk_options.max_depth = kIndexDepth;
  if (!excluded.empty())
    walk_options.keep = [&excluded](std::string_view name, platform::EntryKind) {
      return !excluded.count(utf8::decode_lossy(name));
    };
  std::vector<std::string> paths;
  for (auto& entry : platform::walk(root, walk_options)) {
    if (entry.kind != platform::EntryKind::File) continue;
    if (!extensions.empty()) {
      auto ext = platform::extension_of(entry.name());
      if (!ext || !utf8::is_valid(*ext) || !extensions.count(unicode::to_lower(*ext))) continue;
    }
    paths.push_back(std::move(entry.path));
  }
  tbb::enumerable_thread_specific<Impl::Gathered> gathered;
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, paths.size()), [&](const tbb::blocked_range<std::size_t>& r) {
    auto& g = gathered.local();
    for (std::size_t i = r.begin(); i != r.end(); ++i) (void)impl_->index_file(paths[i], max_file_size, g);
  });
  // Join the workers' postings word by word, in parallel over the words.
  std::vector<Impl::Gathered*> parts;
  for (auto& g : gathered) parts.push_back(&g);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, impl_->words.size()),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      for (std::size_t w = r.begin(); w != r.end(); ++w)
                        impl_->join_word(static_cast<WordId>(w), parts);
                    });
  impl_->add_new_words_to_trigrams();
  return impl_->stats();
}

Result<void> IndexStore::index_file(const std::string& path, std::uint64_t max_file_size) {
  std::lock_guard lock(impl_->command_mutex);
  auto indexed = impl_->index_file(path, max_file_size);
  impl_->add_new_words_to_trigrams();
  return indexed;
}

void IndexStore::remove_file(const std::string& path) {
  std::lock_guard lock(impl_->command_mutex);
  impl_->remove_file(path);
}

Result<std::vector<IndexSearchResult>> IndexStore::search(const std::string& query, const IndexQuery& options) const {
  std::lock_guard lock(impl_->command_mutex);
  if (query.empty()) return std::vector<IndexSearchResult>{};
  std::optional<glob::Glob> pattern;
  if (options.file_pattern)
    if (auto g = glob::Glob::compile(*options.file_pattern)) pattern = std::move(*g);
  if (options.regex) return regex_search(*impl_, query, options, pattern);
  if (options.whole_word || query.size() < 3) return word_lookup(*impl_, query, options, pattern);
  return trigram_search(*impl_, query, options, pattern);
}

IndexStats IndexStore::stats() const {
  std::lock_guard lock(impl_->command_mutex);
  return impl_->stats();
}

void IndexStore::clear() {
  std::lock_guard lock(impl_->command_mutex);
  impl_->clear();
}

namespace {

struct IndexOptions {
  std::vector<std::string> file_extensions;
  std::optional<std::uint64_t> max_file_size;
  std::optional<std::vector<std::string>> exclude_dirs;

  static constexpr std::string_view record_name = "IndexOptions";
  static constexpr auto record_fields =
      std::make_tuple(json_read::field("file_extensions", &IndexOptions::file_extensions),
                      json_read::field("max_file_size", &IndexOptions::max_file_size),
                      json_read::field("exclude_dirs", &IndexOptions::exclude_dirs));
};

struct FileChange {
  std::string path;
  std::string change_type;

  static constexpr std::string_view record_name = "FileChange";
  static constexpr auto record_fields = std::make_tuple(json_read::field("path", &FileChange::path),
                                                        json_read::field("change_type", &FileChange::change_type));
};

struct SearchOptions {
  bool case_sensitive = false;
  std::optional<std::uint64_t> max_results;
  bool whole_word = false;
  bool regex = false;
  std::optional<std::string> file_pattern;

  static constexpr std::string_view record_name = "SearchOptions";
  static constexpr auto record_fields = std::make_tuple(
      json_read::field("case_sensitive", &SearchOptions::case_sensitive),
      json_read::field("max_results", &SearchOptions::max_results),
      json_read::field("whole_word", &SearchOptions::whole_word), json_read::field("regex", &SearchOptions::regex),
      json_read::field("file_pattern", &SearchOptions::file_pattern));
};

const std::vector<std::string> kDefaultExcludeDirs = {"node_modules", ".git",        "target", "dist",
                                                      "build",        "__pycache__", ".next"};

Json score_json(float score) {
  // The shortest text that reads back as this f32, so 0.9 is written 0.9.
  char text[32];
  auto end = std::to_chars(text, text + sizeof text, score).ptr;
  return Json(std::strtod(std::string(text, end).c_str(), nullptr));
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

void to_json(Json& j, const IndexStats& s) {
  j = Json{{"total_files", s.total_files},
           {"total_words", s.total_words},
           {"memory_bytes", s.memory_bytes},
           {"root_path", s.root_path}};
}

void to_json(Json& j, const IndexSearchResult& r) {
  j = Json{{"path", r.path},
           {"line_number", r.line_number},
           {"column", r.column},
           {"line_content", r.line_content},
           {"score", score_json(r.score)}};
}

void register_index_commands(CommandRegistry& registry) {
  registry.plain(
      "index_build",
      [](std::string root, std::optional<IndexOptions> options, IndexStore& store) -> Result<IndexStats> {
        if (!options) return store.build(root, {}, kDefaultMaxFileSize, kDefaultExcludeDirs);
        return store.build(root, options->file_extensions, options->max_file_size.value_or(kDefaultMaxFileSize),
                           options->exclude_dirs.value_or(std::vector<std::string>{}));
      },
      arg<std::string>("root"), arg<std::optional<IndexOptions>>("options"), state<IndexStore>());
  registry.plain(
      "index_search",
      [](std::string query, std::optional<SearchOptions> options,
         IndexStore& store) -> Result<std::vector<IndexSearchResult>> {
        IndexQuery q;
        if (options) {
          q.case_sensitive = options->case_sensitive;
          q.max_results = options->max_results.value_or(q.max_results);
          q.whole_word = options->whole_word;
          q.regex = options->regex;
          q.file_pattern = options->file_pattern;
        }
        return store.search(query, q);
      },
      arg<std::string>("query"), arg<std::optional<SearchOptions>>("options"), state<IndexStore>());
  registry.plain(
      "index_update",
      [](std::vector<FileChange> changes, IndexStore& store) -> Result<Unit> {
        for (const auto& change : changes) {
          if (change.change_type == "created" || change.change_type == "modified") {
            if (!exists(change.path)) continue;
            if (auto r = store.index_file(change.path, kUpdateMaxFileSize); !r) return fail(r.error());
          } else if (change.change_type == "deleted") {
            store.remove_file(change.path);
          }
        }
        return Unit{};
      },
      arg<std::vector<FileChange>>("changes"), state<IndexStore>());
  registry.plain(
      "index_stats", [](IndexStore& store) -> Result<IndexStats> { return store.stats(); }, state<IndexStore>());
  registry.plain(
      "index_clear",
      [](IndexStore& store) -> Result<Unit> {
        store.clear();
        return Unit{};
      },
      state<IndexStore>());
}

}  // namespace orbin
