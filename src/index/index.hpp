#pragma once
// The in-memory word index of one workspace root: where each identifier-like word occurs,
// never the files' contents. Built in parallel from a walk of the root; searched by whole
// word, by trigrams of the query with a fuzzy score, or by regular expression.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace orbin {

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

}  // namespace orbin
