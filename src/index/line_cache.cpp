#include "index/line_cache.hpp"

#include <fcntl.h>

#include <cstring>

#include "platform/file_buffer.hpp"
#include "platform/file_io.hpp"
#include "text/utf8.hpp"

namespace orbin {

std::optional<std::string> LineCache::line(FileId id, const std::string& path, std::uint64_t number) {
  auto [it, fresh] = files_.try_emplace(id);
  File& f = it->second;
  if (fresh) return load(f, path, number);
  if (!f.readable || number == 0 || number > f.starts.size()) return std::nullopt;
  auto [begin, end] = span(f, number);
  if (f.kept) return finish(f.text.substr(begin, end - begin), number < f.starts.size() || f.ends_with_newline);
  auto fd = platform::open_file(path, O_RDONLY);
  if (!fd) return std::nullopt;
  std::string bytes(end - begin, '\0');
  auto n =
      platform::pread_full(fd->get(), std::span(reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size()), begin);
  if (!n || *n != bytes.size()) return std::nullopt;
  return finish(std::move(bytes), number < f.starts.size() || f.ends_with_newline);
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

std::optional<std::string> LineCache::load(File& f, const std::string& path, std::uint64_t number) {
  platform::FileBuffer buffer;
  if (!buffer.fill_file(path)) return std::nullopt;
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

}  // namespace orbin
