#include "search/file_search.hpp"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/enumerable_thread_specific.h>
#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <mutex>

#include "platform/concurrent_text.hpp"
#include "platform/file_buffer.hpp"
#include "platform/walker.hpp"
#include "text/glob.hpp"
#include "text/lines.hpp"
#include "text/unicode.hpp"
#include "text/utf8.hpp"

namespace orbin {

namespace {

constexpr std::size_t kSearchDepth = 20;

constexpr std::array<std::string_view, 9> kSkippedFolderNames = {
    "node_modules", "target", ".git", "dist", "build", "out", "__pycache__", ".next", ".cache"};

// An absent or empty list gives no filter; otherwise the patterns that compile.
std::optional<glob::GlobSet> build_glob_set(const std::optional<std::vector<std::string>>& patterns) {
  if (!patterns || patterns->empty()) return std::nullopt;
  return glob::compile_skipping_invalid(*patterns);
}

struct PathFilter {
  explicit PathFilter(const SearchScope& scope)
      : include(build_glob_set(scope.include)), exclude(build_glob_set(scope.exclude)) {}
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
  // The root is what the user opened, whatever its name: a workspace called build, or a hidden
  // folder, is searched; only what lies below it is left out by name.
  options.keep_root = true;
  return platform::walk(root, options);
}

// The records of one file's matches, as its worker writes them.
struct RecordBlock {
  std::string text;               // the records, the separator between two
  std::vector<std::size_t> ends;  // where each record ends in `text`

  // A further record, written after the last end, made the block longer than the answer's
  // room at the time (its end is then not kept): the block takes no more records.
  bool past_room() const { return text.size() > (ends.empty() ? 0 : ends.back()); }
  void clear() {
    text.clear();
    ends.clear();
  }
  // Asked for before the first record: the text gets room of its own, larger than what the
  // allocator serves from its heaps, so it is mapped for the block alone. Growing it then never
  // copies it, and its pages go back to the system when it is freed, where a heap would keep
  // them (the blocks of a few files with many hits would otherwise cost as much as the answer
  // again). The system gives the room memory only where it is written; a refusal leaves the
  // text to grow as it can.
  void make_room() {
    constexpr std::size_t kRoomBytes = std::size_t{64} << 20;
    if (text.capacity() >= kRoomBytes) return;
    try {
      text.reserve(kRoomBytes);
    } catch (const std::bad_alloc&) {
    }
  }
  // A block is kept from file to file of a search, with the memory its longest text used; one
  // that used much goes back to the system.
  void trim() {
    constexpr std::size_t kKeptBytes = 1 << 20;
    if (text.size() > kKeptBytes) std::string().swap(text);
    if (ends.capacity() > kKeptBytes / sizeof(std::size_t)) std::vector<std::size_t>().swap(ends);
  }
};

struct TextFile {
  std::string path;       // as the walk formed it
  std::string path_text;  // as reported
};

// What a thread keeps from file to file of one search. It goes with the search, and with it
// every room it asked for: a block's room alone is 64 MiB of address space per thread.
struct SearchWorker {
  platform::LineChunkReader reader;
  RecordBlock block;
  std::unique_ptr<char[]> read_again;  // the steps of `utf8_line_feeds_before`
};

// The answer as it is gathered: the records of whole files, never more than `limit` of them,
// and never more than `max_bytes` of text; an answer that would pass that is given up.
// The blocks being written hold memory too: together they stay within the answer's room, give
// or take a step each. A block that would pass that is put off, since the answer may still fit
// (other blocks may yet be cut or dropped), and written again when it is the only one.
// Each block's place in the answer is decided under the lock and the block copied there outside
// it, so that workers never wait on one another's copies (or on the page faults they take).
// An answer given up, for its size or for want of memory, hands back the text it took over.
class SharedAnswer {
 public:
  SharedAnswer(std::string& out, std::string_view separator, std::size_t limit, std::size_t max_bytes)
      : out_(out),
        separator_(separator),
        limit_(limit),
        room_(max_bytes - std::min(max_bytes, out.size())),
        taken_over_(out.size()),
        end_(out.size()),
        text_(std::move(out), std::max(max_bytes, taken_over_)) {}
  SharedAnswer(const SharedAnswer&) = delete;
  SharedAnswer& operator=(const SharedAnswer&) = delete;
  // A search left by an exception leaves the caller's text as it was.
  ~SharedAnswer() {
    if (!finished_) out_ = text_.take(taken_over_);
  }
  // Hands the text back to `out`, once no worker writes any more.
  TextSearchEnd finish() {
    finished_ = true;
    const TextSearchEnd end = out_of_memory_.load(std::memory_order_relaxed) ? TextSearchEnd::OutOfMemory
                              : too_large()                                  ? TextSearchEnd::TooLarge
                                                                             : TextSearchEnd::Answered;
    out_ = text_.take(end == TextSearchEnd::Answered ? end_ : taken_over_);
    return end;
  }
  // The memory for the answer, or for a block, was refused: the search stops.
  void run_out_of_memory() {
    out_of_memory_.store(true, std::memory_order_relaxed);
    give_up();
  }
  bool full() const { return count_.load(std::memory_order_relaxed) >= limit_ || too_large(); }
  bool too_large() const { return too_large_.load(std::memory_order_relaxed); }
  // The bytes the answer can still grow by; none once it is given up, so that every block
  // stops growing.
  std::size_t room() const { return room_.load(std::memory_order_relaxed); }
  // Counts `bytes` more in the blocks being written; false when they would pass the room.
  bool hold(std::size_t bytes) { return pending_.fetch_add(bytes, std::memory_order_relaxed) + bytes <= room(); }
  void release(std::size_t bytes) { pending_.fetch_sub(bytes, std::memory_order_relaxed); }
  void put_off(const TextFile& file) {
    std::lock_guard lock(mutex_);
    put_off_.push_back(&file);
  }
  std::vector<const TextFile*> take_put_off() {
    std::lock_guard lock(mutex_);
    return std::move(put_off_);
  }
  // Appends the first records of `block` that still fit in the count, or gives the answer up
  // when they do not fit in its room.
  void append(const RecordBlock& block) {
    std::size_t at, take;
    bool first;
    {
      std::lock_guard lock(mutex_);
      if (too_large()) return;
      std::size_t count = count_.load(std::memory_order_relaxed);
      std::size_t wanted = limit_ - std::min(limit_, count);
      if (wanted == 0) return;
      // The record past the block's room is wanted: it alone made the block too long.
      if (block.past_room() && wanted > block.ends.size()) return give_up();
      take = std::min(wanted, block.ends.size());
      first = count == 0;
      std::size_t length = (first ? 0 : separator_.size()) + block.ends[take - 1];
      if (length > room_.load(std::memory_order_relaxed)) return give_up();
      at = end_;
      end_ += length;
      room_.fetch_sub(length, std::memory_order_relaxed);
      count_.store(count + take, std::memory_order_relaxed);
    }
    const std::string_view records(block.text.data(), block.ends[take - 1]);
    if (!text_.write(at, {first ? std::string_view() : separator_, records})) run_out_of_memory();
  }

 private:
  void give_up() {
    too_large_.store(true, std::memory_order_relaxed);
    room_.store(0, std::memory_order_relaxed);
  }

  std::mutex mutex_;
  std::string& out_;
  const std::string_view separator_;
  const std::size_t limit_;
  std::atomic<std::size_t> count_{0};
  std::atomic<std::size_t> room_;
  std::atomic<bool> too_large_{false};
  std::atomic<std::size_t> pending_{0};
  std::atomic<bool> out_of_memory_{false};
  std::vector<const TextFile*> put_off_;
  const std::size_t taken_over_;  // the length of the caller's text
  std::size_t end_;               // of the text that blocks have their places in
  platform::ConcurrentText text_;
  bool finished_ = false;
};

// The line feeds among the file's first `length` bytes, read again in steps of their own into
// `buffer`; none when those bytes are not UTF-8.
std::optional<std::size_t> utf8_line_feeds_before(const platform::LineChunkReader& reader, std::uint64_t length,
                                                  std::unique_ptr<char[]>& buffer) {
  constexpr std::size_t kStep = 256 * 1024;
  if (!buffer) buffer.reset(new char[kStep]);
  std::size_t line_feeds = 0;
  for (std::uint64_t at = 0; at < length;) {
    const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(kStep, length - at));
    auto n = reader.read_again(at, std::span(buffer.get(), wanted));
    if (!n || *n != wanted) return std::nullopt;
    const std::string_view step(buffer.get(), wanted);
    std::size_t valid = wanted;
    if (auto error = utf8::validate(step)) {
      // A character cut by the step's end is read again at the start of the next step.
      if (error->error_len || at + wanted == length || error->valid_up_to == 0) return std::nullopt;
      valid = error->valid_up_to;
    }
    line_feeds += count_line_feeds(step.substr(0, valid));
    at += valid;
  }
  return line_feeds;
}

void search_file_text(const TextFile& file, const TextSearcher& searcher, std::uint64_t max_file_size,
                      std::size_t limit, const TextMatchWriter& writer, std::string_view separator,
                      SharedAnswer& answer, SearchWorker& worker) {
  if (answer.full()) return;
  platform::LineChunkReader& reader = worker.reader;
  RecordBlock& block = worker.block;
  // The size limit: a file whose size cannot be read is searched.
  if (!reader.open(file.path, max_file_size)) return;
  block.clear();
  std::unique_ptr<TextMatchWriter::FileRecords> records;
  // A file contributes only when it reads whole and is UTF-8 throughout, so it is read to its
  // end even after its last match. Until its first match it would contribute nothing anyway:
  // the pieces before it are checked, and their lines counted, only then, by reading them again
  // (most files of a search have no match, and the check and the count cost more than the
  // search).
  std::optional<std::size_t> lines_before;  // known from the first match on
  bool not_utf8 = false;
  bool whole = false;
  constexpr std::size_t kHoldStep = 1 << 16;
  std::size_t held = 0;  // of the block's bytes, those counted by `answer.hold`
  bool put_off = false;
  while (auto piece = reader.next()) {
    if (piece->empty()) {
      whole = true;
      break;
    }
    if (answer.too_large() || put_off) break;
    if (lines_before && !utf8::is_valid(*piece)) break;
    if (block.ends.size() < limit && !block.past_room()) {
      searcher.search(*piece, limit - block.ends.size(), [&](const TextSearcher::Match& m) {
        if (block.past_room() || put_off || not_utf8) return;
        if (!lines_before) {
          lines_before = utf8_line_feeds_before(reader, reader.piece_offset(), worker.read_again);
          if (!lines_before || !utf8::is_valid(*piece)) {
            not_utf8 = true;
            return;
          }
          records = writer.start_file(file.path_text);
          block.make_room();
        }
        if (!block.ends.empty()) block.text.append(separator);
        TextSearcher::Match in_file = m;
        in_file.line_number += *lines_before;
        records->write(block.text, in_file);
        // The room only shrinks: a record past it now would make the answer too long.
        if (block.text.size() > answer.room()) return;
        block.ends.push_back(block.text.size());
        if (block.text.size() - held >= kHoldStep) {
          put_off = !answer.hold(block.text.size() - held);
          held = block.text.size();
        }
      });
      if (not_utf8) break;
    }
    if (lines_before) *lines_before += count_line_feeds(*piece);
  }
  reader.close();
  answer.release(held);
  if (put_off)
    answer.put_off(file);
  else if (whole && !block.text.empty())  // records, or one past the room
    answer.append(block);
  block.trim();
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

std::vector<FileMatch> find_files(const std::string& root, std::string_view pattern, const SearchScope& scope,
                                  std::uint64_t max_results) {
  if (max_results == 0) return {};
  PathFilter filter(scope);
  std::vector<FileMatch> results;
  for (auto& entry : search_walk(root, scope.include_hidden)) {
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
  return results;
}

TextSearchEnd find_text(const std::string& root, const TextSearcher& searcher, const SearchScope& scope,
                        std::uint64_t max_results, std::uint64_t max_file_size, const TextMatchWriter& writer,
                        std::string_view separator, std::size_t max_bytes, std::string& out) {
  if (max_results == 0) return TextSearchEnd::Answered;
  PathFilter filter(scope);
  std::vector<TextFile> files;
  for (auto& entry : search_walk(root, scope.include_hidden)) {
    if (entry.kind != platform::EntryKind::File) continue;
    std::string path_text = utf8::decode_lossy(entry.path);
    if (!filter.admits(path_text)) continue;
    files.push_back({std::move(entry.path), std::move(path_text)});
  }
  tbb::enumerable_thread_specific<SearchWorker> workers;
  SharedAnswer answer(out, separator, max_results, max_bytes);
  try {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, files.size()), [&](const tbb::blocked_range<std::size_t>& r) {
      SearchWorker& worker = workers.local();
      for (std::size_t i = r.begin(); i != r.end(); ++i)
        search_file_text(files[i], searcher, max_file_size, max_results, writer, separator, answer, worker);
    });
    // Searched one at a time, a file is never put off again: a block alone holds no more than
    // the room, or it stops growing before it is held.
    for (const TextFile* file : answer.take_put_off())
      search_file_text(*file, searcher, max_file_size, max_results, writer, separator, answer, workers.local());
  } catch (const std::bad_alloc&) {
    answer.run_out_of_memory();
  }
  return answer.finish();
}

}  // namespace orbin
