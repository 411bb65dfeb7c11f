#pragma once
// The in-memory word index of one workspace root: where each identifier-like word occurs,
// never the files' contents.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/registry.hpp"
#include "core/result.hpp"

namespace orbin {

// Finds the words of a line: a letter or underscore followed by at least two letters, digits
// or underscores, all ASCII, taken left to right without overlapping (the pattern
// "[a-zA-Z_][a-zA-Z0-9_]{2,}").
class WordScanner {
 public:
  WordScanner();
  // Calls `word(offset, length)` for each word of `line`.
  template <class F>
  void scan(std::string_view line, F&& word) const {
    const std::size_t n = line.size();
    std::size_t i = 0;
    while (i < n) {
      auto b = static_cast<unsigned char>(line[i]);
      if (!starts_[b]) {
        ++i;
        continue;
      }
      std::size_t j = i + 1;
      while (j < n && continues_[static_cast<unsigned char>(line[j])]) ++j;
      // A start inside a shorter run cannot reach three characters either.
      if (j - i >= 3) word(i, j - i);
      i = j;
    }
  }

 private:
  bool starts_[256];
  bool continues_[256];
};

struct IndexStats {
  std::uint64_t total_files = 0;
  std::uint64_t total_words = 0;
  std::uint64_t memory_bytes = 0;
  std::string root_path;
};

struct IndexSearchResult {
  std::string path;
  std::uint64_t line_number = 0;
  std::uint64_t column = 0;
  std::string line_content;
  float score = 0;
};

struct IndexQuery {
  bool case_sensitive = false;
  std::uint64_t max_results = 1000;
  bool whole_word = false;
  bool regex = false;
  std::optional<std::string> file_pattern;
};

class IndexStore {
 public:
  IndexStore();
  ~IndexStore();
  IndexStore(const IndexStore&) = delete;
  IndexStore& operator=(const IndexStore&) = delete;

  // Clears the index and fills it from the tree below `root`.
  Result<IndexStats> build(const std::string& root, const std::vector<std::string>& file_extensions,
                           std::uint64_t max_file_size, const std::vector<std::string>& exclude_dirs);
  // Indexes one file afresh; files over `max_file_size` or binary ones keep their entries.
  Result<void> index_file(const std::string& path, std::uint64_t max_file_size);
  void remove_file(const std::string& path);
  Result<std::vector<IndexSearchResult>> search(const std::string& query, const IndexQuery& options) const;
  IndexStats stats() const;
  void clear();

  // The maps and counters; complete only where the index is built.
  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

void register_index_commands(CommandRegistry& registry);

}  // namespace orbin
