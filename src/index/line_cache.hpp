#pragma once
// The lines that one search call fetches, read once per file: the first fetch reads the whole
// file and keeps where its lines start (and its text while a budget lasts), later ones take
// their line from the kept text or read only that line. Files about to be fetched from can be
// read ahead, several at once.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "index/word_map.hpp"

namespace orbin {

class LineCache {
 public:
  // Line `number` (from 1) of the file, without its terminator; none when the file or the
  // line cannot be read or the line is not UTF-8.
  std::optional<std::string> line(FileId id, const std::string& path, std::uint64_t number);

  // Whether the file has been read (or found unreadable) in this call.
  bool has(FileId id) const { return files_.contains(id); }
  // Reads the files not read yet, in parallel, as their first fetch would; a line fetched
  // afterwards is the same as without it. The paths are only read during the call.
  void read_ahead(const std::vector<std::pair<FileId, const std::string*>>& files);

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
  static std::pair<std::uint64_t, std::uint64_t> span(const File& f, std::uint64_t number);
  // A line read up to its line feed loses one carriage return before it; it must be UTF-8.
  static std::optional<std::string> finish(std::string bytes, bool had_newline);
  // Reads the whole file; line `number` of it goes to `line` when that is given.
  File read_file(const std::string& path, std::uint64_t number, std::optional<std::string>* line);
  // Counts `bytes` of kept text against the budget, if they fit (from any thread).
  bool keep(std::size_t bytes);

  std::unordered_map<FileId, File> files_;
  std::atomic<std::size_t> kept_bytes_ = 0;
};

}  // namespace orbin
