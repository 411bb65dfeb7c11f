#pragma once
// The inside of the index, shared by its build (build.cpp) and its queries (queries.cpp).
#include <oneapi/tbb/concurrent_vector.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "index/index.hpp"
#include "index/word_map.hpp"
#include "index/words.hpp"
#include "platform/watcher.hpp"

namespace orbin {

struct IndexStore::Impl {
  WordScanner scanner;
  // Commands never overlap on the event loop; this keeps them apart even if one day they do.
  mutable std::mutex command_mutex;

  ShardedMap<std::string, WordId, StringHash, std::equal_to<>> dictionary;  // every word seen since the clear
  tbb::concurrent_vector<WordRecord> words;                                 // by WordId
  std::atomic<std::uint64_t> live_words{0};                                 // words that have postings
  // By trigram key, made with the first words: a process that never indexes does not pay for
  // the table at its start.
  std::vector<std::vector<WordId>> trigrams;
  const std::vector<WordId>& trigram_words(std::size_t key) const {
    static const std::vector<WordId> none;
    return key < trigrams.size() ? trigrams[key] : none;
  }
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
    // The lines with a character whose lower case or case fold has ASCII in it (U+0130,
    // U+017F, U+212A), ascending.
    std::vector<std::uint32_t> folding_lines;
    // The lower-cased text of the first of those lines (as many as kFoldingTextBytes hold): an
    // ASCII query is ruled in or out of them without reading the file. Such lines are rare, but
    // a common word meets them in many files.
    std::vector<std::string> folding_lowered;
    static constexpr std::size_t kFoldingTextBytes = 16 * 1024;
  };
  std::vector<FileFacts> facts;  // by FileId
  platform::FolderWatches watches;

  void forget_facts(FileId id);
  // Takes in the notifications that have arrived.
  void take_changes();

  WordId intern(std::string_view word);

  // Adds the words created since the last call to the trigram lists: a word enters them once,
  // when it is first seen, and stays until a clear. Done after indexing rather than per word,
  // so that workers never meet on the lists of common trigrams.
  void add_new_words_to_trigrams();

  void remove_file(const std::string& path);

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
      std::vector<std::string> folding_lowered;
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

  WordId lookup(Gathered& g, std::string_view word);

  // Moves one word's postings from every worker into the word map.
  void join_word(WordId w, const std::vector<Gathered*>& parts);

  // Moves gathered postings into the word map, word by word.
  void join(Gathered& g);

  Result<void> index_file(const std::string& path, std::uint64_t max_file_size);

  // Records what is known of the files a worker indexed.
  void adopt(Gathered& g);

  // `folder` is the watch of the file's folder, taken before the file is read, or -1.
  Result<void> index_file(const std::string& path, std::uint64_t max_file_size, int folder, Gathered& g);

  void clear();

  IndexStats stats() const;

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

  // Calls `f` with the word's postings, without copying them.
  template <class F>
  void read_postings(WordId w, F&& f) const {
    const WordRecord& record = words[w];
    std::lock_guard lock(record.lock);
    f(record.postings);
  }

  std::optional<WordId> find_word(std::string_view word) const {
    return dictionary.with(word, [&](const auto& map) -> std::optional<WordId> {
      auto it = map.find(word);
      if (it == map.end()) return std::nullopt;
      return it->second;
    });
  }
};

}  // namespace orbin
