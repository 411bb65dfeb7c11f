#include "commands/crypto.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "core/base64.hpp"
#include "core/digest.hpp"
#include "core/gzip.hpp"
#include "core/os_error.hpp"
#include "core/registry.hpp"
#include "core/siphash.hpp"
#include "core/utf8.hpp"
#include "platform/file_io.hpp"
#include "platform/random.hpp"

namespace orbin {

void to_json(Json& j, const FileHashInfo& info) {
  j = Json::object();
  j["path"] = info.path;
  j["sha256"] = info.sha256;
  j["md5"] = info.md5;
  j["size"] = info.size;
}

void to_json(Json& j, const ZipEntry& entry) {
  j = Json::object();
  j["name"] = entry.name;
  j["size"] = entry.size;
  j["is_dir"] = entry.is_dir;
  j["modified"] = nullptr;
}

namespace {

using platform::UniqueFd;

constexpr std::size_t kDigestChunk = 8192;
constexpr std::size_t kCompareChunk = 1 << 16;
constexpr std::uint64_t kMaxRandomBytes = 65536;

Result<struct stat> stat_fd(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(last_os_error());
  return st;
}

// Feeds the file to `sink` in chunks of `chunk` bytes until a read returns nothing; answers
// the count of bytes read or the read's cause.
template <class Sink>
Result<std::uint64_t> for_each_chunk(int fd, std::size_t chunk, Sink&& sink) {
  std::vector<std::uint8_t> buffer(chunk);
  std::uint64_t total = 0;
  for (;;) {
    auto n = platform::read_some(fd, buffer);
    if (!n) return fail(n.error());
    if (*n == 0) return total;
    sink(std::span<const std::uint8_t>(buffer.data(), *n));
    total += *n;
  }
}

// The fingerprint's hasher, started with the content's length as 8 little-endian bytes.
SipHash13 fingerprint_hasher(std::uint64_t length) {
  SipHash13 hasher;
  std::array<std::uint8_t, 8> prefix;
  for (int i = 0; i < 8; ++i) prefix[i] = static_cast<std::uint8_t>(length >> (8 * i));
  hasher.update(prefix);
  return hasher;
}

// The fingerprint hashes the content's length before the content. A regular file is streamed
// with the length its metadata reports; when the count read differs (a file that changes
// while read, or a kernel file reporting no size) the whole content is read into memory and
// hashed with its real length.
Result<std::string> fingerprint_file(const std::string& path) {
  const auto read_error = [](const std::string& cause) { return fail(fmt::format("Failed to read file: {}", cause)); };
  auto fd = platform::open_file(path, O_RDONLY);
  if (!fd) return read_error(fd.error());
  auto st = stat_fd(fd->get());
  if (!st) return read_error(st.error());
  if (S_ISREG(st->st_mode)) {
    const std::uint64_t declared = static_cast<std::uint64_t>(st->st_size);
    SipHash13 hasher = fingerprint_hasher(declared);
    auto count = for_each_chunk(fd->get(), kCompareChunk, [&](auto chunk) { hasher.update(chunk); });
    if (!count) return read_error(count.error());
    if (*count == declared) return fmt::format("{:x}", hasher.finish());
    if (::lseek(fd->get(), 0, SEEK_SET) < 0) return read_error(last_os_error());
  }
  Bytes content;
  auto count = for_each_chunk(fd->get(), kCompareChunk,
                              [&](auto chunk) { content.insert(content.end(), chunk.begin(), chunk.end()); });
  if (!count) return read_error(count.error());
  SipHash13 hasher = fingerprint_hasher(content.size());
  hasher.update(content);
  return fmt::format("{:x}", hasher.finish());
}

// Opens one side of a comparison. A folder opens but cannot be read; it is refused here so
// that a bad first file is reported before anything about the second.
Result<UniqueFd> open_for_compare(const std::string& path) {
  auto fd = platform::open_file(path, O_RDONLY);
  if (!fd) return fd;
  auto st = stat_fd(fd->get());
  if (!st) return fail(st.error());
  if (S_ISDIR(st->st_mode)) return fail(os_error_text(EISDIR));
  return fd;
}

Result<bool> files_equal(const std::string& path1, const std::string& path2) {
  auto a = open_for_compare(path1);
  if (!a) return fail(fmt::format("Failed to read file 1: {}", a.error()));
  auto b = open_for_compare(path2);
  if (!b) return fail(fmt::format("Failed to read file 2: {}", b.error()));
  auto sa = stat_fd(a->get());
  auto sb = stat_fd(b->get());
  // Sizes decide at once only for regular files that report one (kernel files report 0).
  if (sa && sb && S_ISREG(sa->st_mode) && S_ISREG(sb->st_mode) && sa->st_size != 0 && sb->st_size != 0 &&
      sa->st_size != sb->st_size)
    return false;
  std::vector<std::uint8_t> buf_a(kCompareChunk), buf_b(kCompareChunk);
  for (;;) {
    auto na = platform::read_full(a->get(), buf_a);
    if (!na) return fail(fmt::format("Failed to read file 1: {}", na.error()));
    auto nb = platform::read_full(b->get(), buf_b);
    if (!nb) return fail(fmt::format("Failed to read file 2: {}", nb.error()));
    if (*na != *nb || !std::equal(buf_a.begin(), buf_a.begin() + *na, buf_b.begin())) return false;
    if (*na < kCompareChunk) return true;
  }
}

Result<std::string> digest_file(const std::string& path, Digest::Kind kind) {
  auto fd = platform::open_file(path, O_RDONLY);
  if (!fd) return fail(fmt::format("Failed to open file: {}", fd.error()));
  Digest digest(kind);
  auto count = for_each_chunk(fd->get(), kDigestChunk, [&](auto chunk) { digest.update(chunk); });
  if (!count) return fail(fmt::format("Failed to read file: {}", count.error()));
  return digest.finish_hex();
}

Result<FileHashInfo> file_hashes(const std::string& path) {
  auto fd = platform::open_file(path, O_RDONLY);
  if (!fd) return fail(fmt::format("Failed to open file: {}", fd.error()));
  auto st = stat_fd(fd->get());
  if (!st) return fail(fmt::format("Failed to get metadata: {}", st.error()));
  Digest sha(Digest::Kind::Sha256), md5(Digest::Kind::Md5);
  auto count = for_each_chunk(fd->get(), kDigestChunk, [&](auto chunk) {
    sha.update(chunk);
    md5.update(chunk);
  });
  if (!count) return fail(fmt::format("Failed to read file: {}", count.error()));
  return FileHashInfo{path, sha.finish_hex(), md5.finish_hex(), static_cast<std::uint64_t>(st->st_size)};
}

Result<std::string> gzip_decompress_text(const std::string& text) {
  auto bytes = base64::decode(text);
  if (!bytes) return fail(fmt::format("Base64 decode error: {}", bytes.error()));
  auto plain = gzip::gunzip_bytes(*bytes);
  if (!plain) return fail(plain.error());
  std::string out(plain->begin(), plain->end());
  if (auto bad = utf8::validate(out)) return fail(fmt::format("UTF-8 decode error: {}", bad->describe()));
  return out;
}

Result<Bytes> decode_base64(const std::string& text, base64::Alphabet alphabet) {
  auto bytes = base64::decode(text, alphabet);
  if (!bytes) return fail(fmt::format("Base64 decode error: {}", bytes.error()));
  return bytes;
}

}  // namespace

void register_crypto_commands(CommandRegistry& r) {
  r.plain("file_hash", fingerprint_file, arg<std::string>("path"));
  r.plain("files_equal", files_equal, arg<std::string>("path1"), arg<std::string>("path2"));
  r.plain(
      "gzip_compress", [](Bytes data) { return gzip::gzip_bytes(data); }, arg<Bytes>("data"));
  r.plain(
      "gzip_decompress", [](Bytes data) { return gzip::gunzip_bytes(data); }, arg<Bytes>("data"));
  r.plain(
      "gzip_compress_text",
      [](std::string text) -> Result<std::string> {
        auto packed = gzip::gzip_bytes(
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
        if (!packed) return fail(packed.error());
        return base64::encode(*packed);
      },
      arg<std::string>("text"));
  r.plain("gzip_decompress_text", gzip_decompress_text, arg<std::string>("text"));
  r.plain(
      "sha256_hash", [](Bytes data) -> Result<std::string> { return Digest::hex(Digest::Kind::Sha256, data); },
      arg<Bytes>("data"));
  r.plain(
      "sha256_file", [](std::string path) { return digest_file(path, Digest::Kind::Sha256); },
      arg<std::string>("path"));
  r.plain(
      "md5_hash", [](Bytes data) -> Result<std::string> { return Digest::hex(Digest::Kind::Md5, data); },
      arg<Bytes>("data"));
  r.plain(
      "md5_file", [](std::string path) { return digest_file(path, Digest::Kind::Md5); }, arg<std::string>("path"));
  r.plain(
      "random_bytes",
      [](std::uint64_t length) -> Result<Bytes> {
        Bytes out(std::min(length, kMaxRandomBytes));
        platform::fill_random(out);
        return out;
      },
      arg<std::uint64_t>("length"));
  r.plain("uuid_v4", []() -> Result<std::string> { return platform::uuid_v4(); });
  r.plain(
      "base64_encode", [](Bytes data) -> Result<std::string> { return base64::encode(data); }, arg<Bytes>("data"));
  r.plain(
      "base64_decode", [](std::string text) { return decode_base64(text, base64::Alphabet::Standard); },
      arg<std::string>("text"));
  r.plain(
      "base64_encode_urlsafe",
      [](Bytes data) -> Result<std::string> { return base64::encode(data, base64::Alphabet::UrlSafe); },
      arg<Bytes>("data"));
  r.plain(
      "base64_decode_urlsafe", [](std::string text) { return decode_base64(text, base64::Alphabet::UrlSafe); },
      arg<std::string>("text"));
  r.plain("file_hashes", file_hashes, arg<std::string>("path"));
}

}  // namespace orbin
