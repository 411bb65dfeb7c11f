#include "commands/index.hpp"

#include <fcntl.h>
#include <limits.h>
#include <linux/magic.h>
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/concurrent_vector.h>
#include <oneapi/tbb/enumerable_thread_specific.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/spin_mutex.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>

#include "commands/search.hpp"
#include "core/json_read.hpp"
#include "core/os_error.hpp"
#include "platform/file_buffer.hpp"
#include "platform/walker.hpp"
#include "text/glob.hpp"
#include "text/unicode.hpp"
#include "text/utf8.hpp"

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

// The edit distance of `word` (ASCII, so one character a byte) and `q`, or any value above
// `bound` once it is sure to exceed it. Two rows, kept between calls.
std::size_t bounded_levenshtein(std::string_view word, const std::u32string& q, std::size_t bound) {
  thread_local std::vector<std::size_t> previous, current;
  previous.resize(q.size() + 1);
  current.resize(q.size() + 1);
  for (std::size_t j = 0; j <= q.size(); ++j) previous[j] = j;
  for (std::size_t i = 1; i <= word.size(); ++i) {
    current[0] = i;
    std::size_t row_min = i;
    const auto c = static_cast<char32_t>(static_cast<unsigned char>(word[i - 1]));
    for (std::size_t j = 1; j <= q.size(); ++j) {
      std::size_t substitution = previous[j - 1] + (c == q[j - 1] ? 0 : 1);
      current[j] = std::min({previous[j] + 1, current[j - 1] + 1, substitution});
      row_min = std::min(row_min, current[j]);
    }
    // Every later cell is at least the smallest of this row.
    if (row_min > bound) return bound + 1;
    previous.swap(current);
  }
  return previous[q.size()];
}

// How well a stored word (lower-case ASCII) matches the lower-cased query; 0 when it does not.
float word_score(std::string_view word, std::string_view q, const std::u32string& q_chars) {
  if (word == q) return 1.0f;
  if (word.starts_with(q)) return 0.9f;
  if (word.find(q) != std::string_view::npos) return 0.8f;
  std::size_t k = 0;
  for (char c : word)
    if (k < q_chars.size() && static_cast<char32_t>(static_cast<unsigned char>(c)) == q_chars[k]) ++k;
  if (k == q_chars.size()) return 0.6f;
  std::size_t longest = std::max(word.size(), q.size());
  if (longest == 0) return 0.0f;
  const float l = static_cast<float>(longest);
  // The largest distance that keeps the word, by the same f32 test.
  std::size_t bound = 0;
  while (static_cast<float>(bound + 1) / l < 0.4f) ++bound;
  if (static_cast<float>(bound) / l >= 0.4f) return 0.0f;
  // The distance is at least the difference in length, which may already rule the word out.
  std::size_t length_gap = word.size() > q_chars.size() ? word.size() - q_chars.size() : q_chars.size() - word.size();
  if (length_gap > bound) return 0.0f;
  std::size_t d = bounded_levenshtein(word, q_chars, bound);
  if (d > bound) return 0.0f;
  return 0.5f * (1.0f - static_cast<float>(d) / l);
}

// The folder text and the entry name of a path text as the walk or a caller formed it.
std::pair<std::string, std::string> split_parent(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  std::size_t end = slash;
  while (end > 0 && path[end - 1] == '/') --end;
  return {end == 0 ? std::string("/") : path.substr(0, end), path.substr(slash + 1)};
}

// Filesystems whose every change reaches the kernel's change notifications: remote and
// user-space ones may change under us unseen.
bool notifies_every_change(int fd) {
  struct statfs fs;
  if (::fstatfs(fd, &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:  // also ext2 and ext3
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case F2FS_SUPER_MAGIC:
      return true;
    default:
      return false;
  }
}

// Change notifications on the folders of indexed files. They tell which files may no longer
// hold what was indexed, so that a search can pass over lines that cannot match without
// reading them. A folder is watched before its files are read; anything that cannot be told
// for sure (a lost notification, a folder on the way renamed, removed or unmounted) counts as
// a change of every file. Not seen: writes through a shared memory mapping, and through a
// second name given to a file after it was read (files that have one then are never trusted).
class FolderWatches {
 public:
  FolderWatches() = default;
  ~FolderWatches() { reset(); }
  FolderWatches(const FolderWatches&) = delete;
  FolderWatches& operator=(const FolderWatches&) = delete;

  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    dirs_.clear();
    added_.clear();
    folders_.clear();
  }

  // The watch of folder `dir`, the folders on the way to it (as written and as resolved)
  // watched too; -1 when that cannot be done.
  int watch(const std::string& dir) {
    if (auto it = dirs_.find(dir); it != dirs_.end()) return it->second;
    int wd = add(dir, kFolderMask);
    if (wd >= 0 && !watch_the_way(dir)) wd = -1;
    if (wd >= 0) {
      if (char* real = ::realpath(dir.c_str(), nullptr)) {
        if (!watch_the_way(real)) wd = -1;
        std::free(real);
      } else {
        wd = -1;
      }
    }
    dirs_.emplace(dir, wd);
    return wd;
  }

  // File `id` is the entry `name` of the folder watched as `wd`.
  void follow(int wd, const std::string& name, FileId id) { folders_[wd].files[name].push_back(id); }

  // Reads the notifications that have arrived and calls `changed(id)` for each file that may
  // have changed. Answers false when every file may have changed; the watches are then dropped.
  template <class F>
  bool drain(F&& changed) {
    if (fd_ < 0) return true;
    bool every_file_kept = true;
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
      ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n < 0 && errno != EAGAIN) every_file_kept = false;
        break;
      }
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        constexpr std::uint32_t kFolderItself = IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT;
        if (event->len == 0 || (event->mask & kFolderItself)) {
          every_file_kept = false;
          continue;
        }
        auto folder = folders_.find(event->wd);
        if (folder == folders_.end()) continue;
        std::string name(event->name, ::strnlen(event->name, event->len));
        if (folder->second.on_the_way.count(name)) every_file_kept = false;
        if (auto files = folder->second.files.find(name); files != folder->second.files.end()) {
          for (FileId id : files->second) changed(id);
          folder->second.files.erase(files);
        }
      }
    }
    if (!every_file_kept) reset();
    return every_file_kept;
  }

 private:
  // Only what can change a file's text matters (access to it can only make lines unreadable,
  // and those never match). A folder of indexed files: writes to its entries and their
  // renaming and removal. A folder on the way: its own removal and renaming, which it reports
  // itself; the entries of one that holds a link on the way are watched too, as the link
  // reports nothing.
  static constexpr std::uint32_t kWayMask = IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
  static constexpr std::uint32_t kLinkFolderMask = kWayMask | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE | IN_CREATE;
  static constexpr std::uint32_t kFolderMask = kWayMask | IN_MODIFY | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE;

  int add(const std::string& dir, std::uint32_t mask) {
    auto [it, fresh] = added_.try_emplace(dir, Added{-1, 0});
    if (!fresh && (it->second.wd < 0 || (it->second.mask & mask) == mask)) return it->second.wd;
    if (fd_ < 0) {
      fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
      if (fd_ < 0) return -1;
      if (budget_ == 0) budget_ = watch_budget();
    }
    int wd = fresh && folders_.size() >= budget_ ? -1 : ::inotify_add_watch(fd_, dir.c_str(), mask | IN_MASK_ADD);
    if (wd >= 0) folders_[wd];
    it->second = {wd, it->second.mask | mask};
    return wd;
  }

  // Watches each folder above `path`; a link on the way is noted in the folder that holds it.
  bool watch_the_way(const std::string& path) {
    std::size_t start = 0;
    std::string parent = path.starts_with('/') ? "/" : ".";
    while (start < path.size()) {
      std::size_t end = path.find('/', start);
      if (end == std::string::npos) end = path.size();
      if (end > start) {
        std::string name = path.substr(start, end - start);
        struct stat st;
        if (::lstat(path.substr(0, end).c_str(), &st) != 0) return false;
        bool link = S_ISLNK(st.st_mode);
        int wd = add(parent, link ? kLinkFolderMask : kWayMask);
        if (wd < 0) return false;
        if (link) folders_[wd].on_the_way.insert(name);
        parent = path.substr(0, end);
      }
      start = end + 1;
    }
    return true;
  }

  // A share of the user's watches: file watching sessions need them too.
  static std::size_t watch_budget() {
    std::ifstream in("/proc/sys/fs/inotify/max_user_watches");
    std::size_t limit = 8192;
    in >> limit;
    return std::max<std::size_t>(limit / 4, 1);
  }

  struct Folder {
    std::unordered_map<std::string, std::vector<FileId>> files;
    std::unordered_set<std::string> on_the_way;
  };
  int fd_ = -1;
  std::size_t budget_ = 0;
  std::unordered_map<std::string, int> dirs_;  // folder text: its watch once the way is watched too
  struct Added {
    int wd;
    std::uint32_t mask;
  };
  std::unordered_map<std::string, Added> added_;  // folder text: its own watch
  std::unordered_map<int, Folder> folders_;
};

// The lines that one search call fetches, read once per file: the first fetch reads the whole
// file and keeps where its lines start (and its text while a budget lasts), later ones take
// their line from the kept text or read only that line.
class LineCache {
 public:
  std::optional<std::string> line(FileId id, const std::string& path, std::uint64_t number) {
    auto [it, fresh] = files_.try_emplace(id);
    File& f = it->second;
    if (fresh) return load(f, path, number);
    if (!f.readable || number == 0 || number > f.starts.size()) return std::nullopt;
    auto [begin, end] = span(f, number);
    if (f.kept) return finish(f.text.substr(begin, end - begin), number < f.starts.size() || f.ends_with_newline);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string bytes(end - begin, '\0');
    ssize_t n = ::pread(fd, bytes.data(), bytes.size(), static_cast<off_t>(begin));
    ::close(fd);
    if (n != static_cast<ssize_t>(bytes.size())) return std::nullopt;
    return finish(std::move(bytes), number < f.starts.size() || f.ends_with_newline);
  }

 private:
  // The texts kept for later lines, at most this much per call; beyond it lines are read alone.
  static constexpr std::size_t kKeptTextBytes = 64 * 1024 * 1024;

  struct File {
    bool readable = false;
    bool kept = false;  // `text` holds the whole file as first read
    std::string text;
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
    if (kept_bytes_ + text.size() <= kKeptTextBytes) {
      f.text = std::string(text);
      f.kept = true;
      kept_bytes_ += text.size();
    }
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
  std::size_t kept_bytes_ = 0;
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

  // What a search may take as known of a file without reading it.
  struct FileFacts {
    bool unchanged = false;                 // it holds what was indexed: its folder is watched and nothing came
    std::vector<std::uint32_t> wide_lines;  // the lines with bytes outside ASCII, ascending
    // The lines with a character whose lower case has ASCII in it (U+0130, U+212A), ascending.
    std::vector<std::uint32_t> folding_lines;
  };
  std::vector<FileFacts> facts;  // by FileId
  FolderWatches watches;

  void forget_facts(FileId id) {
    if (id < facts.size()) facts[id].unchanged = false;
  }
  // Takes in the notifications that have arrived.
  void take_changes() {
    if (!watches.drain([&](FileId id) { forget_facts(id); }))
      for (auto& f : facts) f.unchanged = false;
  }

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
    forget_facts(*id);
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
    struct Indexed {
      FileId id;
      int folder;  // its folder's watch, or -1 when changes to it may go unseen
      std::string name;
      std::vector<std::uint32_t> wide_lines, folding_lines;
    };
    std::vector<Indexed> indexed;  // the files indexed, for `adopt`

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
    take_changes();
    Gathered g;
    auto r = index_file(path, max_file_size, watches.watch(split_parent(path).first), g);
    join(g);
    adopt(g);
    return r;
  }

  // Records what is known of the files a worker indexed.
  void adopt(Gathered& g) {
    for (auto& f : g.indexed) {
      if (facts.size() <= f.id) facts.resize(f.id + 1);
      facts[f.id] = {f.folder >= 0, std::move(f.wide_lines), std::move(f.folding_lines)};
      if (f.folder >= 0) watches.follow(f.folder, f.name, f.id);
    }
    g.indexed.clear();
  }

  // `folder` is the watch of the file's folder, taken before the file is read, or -1.
  Result<void> index_file(const std::string& path, std::uint64_t max_file_size, int folder, Gathered& g) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return fail(last_os_error());
    auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > max_file_size || size > kLargestIndexableFile) return {};
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(last_os_error());
    // Changes to a file with other names may come through a folder that is not watched.
    struct stat opened;
    if (folder >= 0 && (::fstat(fd, &opened) != 0 || opened.st_nlink != 1 || !notifies_every_change(fd))) folder = -1;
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
    std::vector<std::uint32_t> wide_lines, folding_lines;
    std::uint64_t added_bytes = 0;
    for_each_line(text, [&](std::size_t number, std::string_view line) {
      if (!unicode::is_ascii(line)) {
        wide_lines.push_back(static_cast<std::uint32_t>(number));
        if (line.find("\xC4\xB0") != std::string_view::npos || line.find("\xE2\x84\xAA") != std::string_view::npos)
          folding_lines.push_back(static_cast<std::uint32_t>(number));
      }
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
    g.indexed.push_back({id, folder, split_parent(path).second, std::move(wide_lines), std::move(folding_lines)});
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
    std::vector<FileFacts>().swap(facts);
    watches.reset();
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

// The longest run of stored-word bytes in `text` that starts with a letter or underscore, at
// least three long: any ASCII line holding `text` (with A to Z lowered) holds it inside one of
// its words. Empty when there is none.
std::string_view word_part(std::string_view text) {
  std::string_view best;
  for (std::size_t i = 0; i < text.size();) {
    auto b = static_cast<unsigned char>(text[i]);
    if (trigram_letter(b) < 0 || (b >= '0' && b <= '9')) {
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    while (j < text.size() && trigram_letter(static_cast<unsigned char>(text[j])) >= 0) ++j;
    if (j - i > best.size()) best = text.substr(i, j - i);
    i = j;
  }
  return best.size() >= 3 ? best : std::string_view();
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
  // Folders are watched before their files are read, so that no later change goes unseen.
  std::unordered_map<std::string, int> folders;
  for (const auto& path : paths) {
    auto [it, fresh] = folders.try_emplace(split_parent(path).first, -1);
    if (fresh) it->second = impl_->watches.watch(it->first);
  }
  tbb::enumerable_thread_specific<Impl::Gathered> gathered;
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, paths.size()), [&](const tbb::blocked_range<std::size_t>& r) {
    auto& g = gathered.local();
    for (std::size_t i = r.begin(); i != r.end(); ++i)
      (void)impl_->index_file(paths[i], max_file_size, folders.find(split_parent(paths[i]).first)->second, g);
  });
  // Join the workers' postings word by word, in parallel over the words.
  std::vector<Impl::Gathered*> parts;
  for (auto& g : gathered) parts.push_back(&g);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, impl_->words.size()),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      for (std::size_t w = r.begin(); w != r.end(); ++w)
                        impl_->join_word(static_cast<WordId>(w), parts);
                    });
  for (auto* g : parts) impl_->adopt(*g);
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
  impl_->take_changes();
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
