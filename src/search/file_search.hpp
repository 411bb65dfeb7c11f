#pragma once
// File search by fuzzy name and text search by line, over a walk of a folder tree that leaves
// out hidden entries (unless asked for) and dependency and build-output folders below its root
// (the root itself is searched whatever its name).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "search/text_searcher.hpp"

namespace orbin {

// The score of a file name against a typed pattern, or none when the name does not hold the
// pattern's characters in order (A to Z fold case, nothing else does). Both texts are UTF-8.
std::optional<std::int64_t> fuzzy_name_score(std::string_view name, std::string_view pattern);

// Whether the search walk leaves out an entry: a hidden name unless hidden entries are wanted,
// or a real folder with one of the dependency and build-output names.
bool is_skipped_search_entry(std::string_view name, bool is_directory, bool include_hidden);

// Which paths a search reports: an absent or empty list filters nothing; of a list, the
// patterns that compile count.
struct SearchScope {
  bool include_hidden = false;
  std::optional<std::vector<std::string>> include;
  std::optional<std::vector<std::string>> exclude;
};

struct FileMatch {
  std::string path;
  std::string name;
  std::int64_t score;
};

// The files below `root` whose names hold `pattern`, best score first (ties in walk order),
// at most `max_results`.
std::vector<FileMatch> find_files(const std::string& root, std::string_view pattern, const SearchScope& scope,
                                  std::uint64_t max_results);

// Writes the records of a text search's answer as the workers find the matches, each match
// once, on the worker that found it.
class TextMatchWriter {
 public:
  virtual ~TextMatchWriter() = default;
  // The records of one file's matches, in order, all into the same `out`, whose earlier
  // records stay as written.
  class FileRecords {
   public:
    virtual ~FileRecords() = default;
    virtual void write(std::string& out, const TextSearcher::Match& match) = 0;
  };
  // Made for each file with matches, before its first.
  virtual std::unique_ptr<FileRecords> start_file(std::string_view path_text) const = 0;
};

// How a text search ended: with its answer, or given up because the answer would pass its
// bound or the system refused the memory for it.
enum class TextSearchEnd { Answered, TooLarge, OutOfMemory };

// Appends to `out` the records of the matches of `searcher` in the UTF-8 files below `root`
// of at most `max_file_size` bytes, `separator` between two, at most `max_results` of them.
// Files are searched in parallel; the records of one file come together and in order.
// Given up when `out` would grow past `max_bytes` (its earlier text included), or when memory
// runs out: the search then stops early and `out` is left as it was.
[[nodiscard]] TextSearchEnd find_text(const std::string& root, const TextSearcher& searcher, const SearchScope& scope,
                                      std::uint64_t max_results, std::uint64_t max_file_size,
                                      const TextMatchWriter& writer, std::string_view separator, std::size_t max_bytes,
                                      std::string& out);

}  // namespace orbin
