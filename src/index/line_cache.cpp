/*
 * Fetches single lines of files by number. The first request for a file goes through read_file,
 * which records line starts and, while the budget lasts, the text; later requests locate their
 * line with span and pass its bytes through finish. read_ahead fills the same map from parallel
 * reads, but the map itself is touched only on the calling thread: the pool's threads share just
 * the atomic byte count.
 */
#include "index/line_cache.hpp"

#include <fcntl.h>
#include <oneapi/tbb/parallel_for.h>

#include <cstring>

#include "platform/file_buffer.hpp"
#include "platform/file_io.hpp"
#include "text/utf8.hpp"

namespace orbin {

std::optional<std::string> LineCache::line(FileId id, const std::string& path, std::uint64_t number) {
  auto [it, fresh] = files_.try_emplace(id);
  File& f = it->second;
  // An unreadable file keeps its default entry, so later requests return none without trying it
  // again.
  if (fresh) {
    std::optional<std::string> first;
    f = read_file(path, number, &first);
    return first;
  }
  if (!f.readable || number == 0 || number > f.starts.size()) return std::nullopt;
  auto [begin, end] = span(f, number);
  if (f.kept) return finish(f.text.substr(begin, end - begin), number < f.starts.size() || f.ends_with_newline);
  auto fd = platform::open_file(path, O_RDONLY);
  if (!fd) return std::nullopt;
  std::string bytes(end - begin, '\0');
  auto n =
      platform::pread_full(fd->get(), std::span(reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size()), begin);
  // A file that has shrunk since its starts were recorded gives a short read, hence no line.
  if (!n || *n != bytes.size()) return std::nullopt;
  return finish(std::move(bytes), number < f.starts.size() || f.ends_with_newline);
}

void LineCache::read_ahead(const std::vector<std::pair<FileId, const std::string*>>& files) {
  std::vector<std::pair<FileId, const std::string*>> unread;
  for (const auto& file : files)
    if (!has(file.first)) unread.push_back(file);
  std::vector<File> read(unread.size());
  tbb::parallel_for(std::size_t{0}, unread.size(),
                    [&](std::size_t i) { read[i] = read_file(*unread[i].second, 0, nullptr); });
  for (std::size_t i = 0; i < unread.size(); ++i) files_.try_emplace(unread[i].first, std::move(read[i]));
}

std::pair<std::uint64_t, std::uint64_t> LineCache::span(const File& f, std::uint64_t number) {
  std::uint64_t begin = f.starts[number - 1];
  std::uint64_t end = number < f.starts.size() ? f.starts[number] - 1 : f.size - (f.ends_with_newline ? 1 : 0);
  return {begin, end};
}

std::optional<std::string> LineCache::finish(std::string bytes, bool had_newline) {
  if (had_newline && !bytes.empty() && bytes.back() == '\r') bytes.pop_back();
  if (!utf8::is_valid(bytes)) return std::nullopt;
  return bytes;
}

LineCache::File LineCache::read_file(const std::string& path, std::uint64_t number, std::optional<std::string>* line) {
  File f;
  // One buffer a thread: files read ahead are read on the pool's threads.
  thread_local platform::FileBuffer buffer;
  if (!buffer.fill_file(path)) return f;
  std::string_view text = buffer.view();
  f.readable = true;
  f.size = text.size();
  f.ends_with_newline = !text.empty() && text.back() == '\n';
  if (keep(text.size())) {
    f.text = std::string(text);
    f.kept = true;
  }
  if (!text.empty()) f.starts.push_back(0);
  for (const char* p = text.data();
       (p = static_cast<const char*>(std::memchr(p, '\n', text.data() + text.size() - p)));) {
    ++p;
    // A line feed that ends the file starts no further line: "a\n" has one line, and an empty file
    // none.
    if (p < text.data() + text.size()) f.starts.push_back(static_cast<std::uint64_t>(p - text.data()));
  }
  if (line && number > 0 && number <= f.starts.size()) {
    auto [begin, end] = span(f, number);
    *line = finish(std::string(text.substr(begin, end - begin)), number < f.starts.size() || f.ends_with_newline);
  }
  buffer.trim();
  return f;
}

bool LineCache::keep(std::size_t bytes) {
  std::size_t kept = kept_bytes_.load(std::memory_order_relaxed);
  // A failed exchange reloads `kept`, so the sum is tested again and two threads cannot both take
  // the last room. With 60 MiB counted, an 8 MiB file is refused but a later 3 MiB one still fits.
  while (kept + bytes <= kKeptTextBytes)
    if (kept_bytes_.compare_exchange_weak(kept, kept + bytes, std::memory_order_relaxed)) return true;
  return false;
}

}  // namespace orbin
