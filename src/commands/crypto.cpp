/*
 * Implements the hashing, comparison, gzip, base64, ZIP and random-value commands and registers
 * them by name. The file hashes and the comparison stream an open descriptor in fixed chunks and
 * turn an OS error into a message that names the failed step. Listing and extraction go through a
 * ZIP Reader, while creation walks a folder and feeds a Writer file by file. The helpers keep no
 * state between calls, so each command opens its files anew.
 */
#include "commands/crypto.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <limits>

#include "codecs/base64.hpp"
#include "codecs/digest.hpp"
#include "codecs/gzip.hpp"
#include "codecs/siphash.hpp"
#include "codecs/zip/reader.hpp"
#include "codecs/zip/writer.hpp"
#include "core/messages.hpp"
#include "core/os_error.hpp"
#include "core/registry.hpp"
#include "platform/file_io.hpp"
#include "platform/folder.hpp"
#include "platform/random.hpp"
#include "platform/walker.hpp"
#include "text/path_check.hpp"
#include "text/utf8.hpp"

namespace orbin {

// zip_list fills in only the name, size and folder flag, so "modified" is present but null.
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

Result<platform::FileStatus> stat_fd(int fd) {
  auto st = platform::status_of(fd);
  if (!st) return fail(os_error_text(st.error()));
  return *st;
}

// Feeds the file to `sink` in chunks of `chunk` bytes until a read returns nothing; answers
// the count of bytes read or the read's cause.
template <class Sink>
Result<std::uint64_t> for_each_chunk(int fd, std::size_t chunk, Sink&& sink) {
  std::vector<std::uint8_t> buffer(chunk);
  std::uint64_t total = 0;
  for (;;) {
    auto n = platform::read_some(fd, buffer);
    if (!n) return fail(os_error_text(n.error()));
    // A short read does not end the file; only a count of zero does.
    if (*n == 0) return total;
    // The span points into the reused buffer, so the sink must hash or copy the bytes before it
    // returns.
    sink(std::span<const std::uint8_t>(buffer.data(), *n));
    total += *n;
  }
}

// The fingerprint's hasher, started with the content's length as 8 little-endian bytes.
SipHash13 fingerprint_hasher(std::uint64_t length) {
  SipHash13 hasher;
  std::array<std::uint8_t, 8> prefix;
  // A length of 300 (0x012C) becomes 2C 01 and six zero bytes, whatever the host's byte order.
  for (int i = 0; i < 8; ++i) prefix[i] = static_cast<std::uint8_t>(length >> (8 * i));
  hasher.update(prefix);
  return hasher;
}

// The fingerprint hashes the content's length before the content. A regular file is streamed
// with the length its metadata reports; when the count read differs (a file that changes
// while read, or a kernel file reporting no size) the whole content is read into memory and
// hashed with its real length.
Result<std::string> fingerprint_file(const std::string& path) {
  const auto read_error = [](const std::string& cause) { return fail(messages::failed_to_read_file(cause)); };
  auto fd = platform::open_file(path, O_RDONLY);
  if (!fd) return read_error(fd.error());
  auto st = stat_fd(fd->get());
  if (!st) return read_error(st.error());
  if (S_ISREG(st->mode)) {
    const std::uint64_t declared = st->size;
    SipHash13 hasher = fingerprint_hasher(declared);
    auto count = for_each_chunk(fd->get(), kCompareChunk, [&](auto chunk) { hasher.update(chunk); });
    if (!count) return read_error(count.error());
    // The prefix was right only if exactly this many bytes came. The hex is not padded, so the
    // text can be shorter than 16 digits.
    if (*count == declared) return fmt::format("{:x}", hasher.finish());
    // Without the rewind, the second pass would miss the bytes already read.
    if (::lseek(fd->get(), 0, SEEK_SET) < 0) return read_error(last_os_error());
  }
  // Files that are not regular come straight here: a pipe, for one, cannot be rewound, and its
  // length is known only once it has been read to the end.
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
  if (st->is_folder()) return fail(os_error_text(EISDIR));
  return fd;
}

// "Failed to read file 1: {}" or "... 2: {}", the cause after the colon.
Error compare_failed(int which, const std::string& cause) {
  return fail(fmt::format("Failed to read file {}: {}", which, cause));
}

Result<bool> files_equal(const std::string& path1, const std::string& path2) {
  auto a = open_for_compare(path1);
  if (!a) return compare_failed(1, a.error());
  auto b = open_for_compare(path2);
  if (!b) return compare_failed(2, b.error());
  auto sa = stat_fd(a->get());
  auto sb = stat_fd(b->get());
  // Sizes decide at once only for regular files that report one (kernel files report 0).
  if (sa && sb && S_ISREG(sa->mode) && S_ISREG(sb->mode) && sa->size != 0 && sb->size != 0 && sa->size != sb->size)
    return false;
  std::vector<std::uint8_t> buf_a(kCompareChunk), buf_b(kCompareChunk);
  for (;;) {
    // Both buffers must be filled as far as the files go. With plain partial reads, equal files
    // could give unequal counts and be taken for different ones.
    auto na = platform::read_full(a->get(), buf_a);
    if (!na) return compare_failed(1, os_error_text(na.error()));
    auto nb = platform::read_full(b->get(), buf_b);
    if (!nb) return compare_failed(2, os_error_text(nb.error()));
    if (*na != *nb || !std::equal(buf_a.begin(), buf_a.begin() + *na, buf_b.begin())) return false;
    // A short count means both files have ended. Two equal files of 65536 bytes need a second
    // round, where both counts are 0, to get here.
    if (*na < kCompareChunk) return true;
  }
}

Result<std::string> digest_file(const std::string& path, Digest::Kind kind) {
  auto fd = platform::open_file(path, O_RDONLY);
  if (!fd) return fail(messages::failed_to_open_file(fd.error()));
  Digest digest(kind);
  auto count = for_each_chunk(fd->get(), kDigestChunk, [&](auto chunk) { digest.update(chunk); });
  if (!count) return fail(messages::failed_to_read_file(count.error()));
  return digest.finish_hex();
}

// Feeds each chunk to both digests, so the file is read only once. The size returned is the one in
// the metadata, taken before the content is read.
Result<FileHashInfo> file_hashes(const std::string& path) {
  auto fd = platform::open_file(path, O_RDONLY);
  if (!fd) return fail(messages::failed_to_open_file(fd.error()));
  auto st = stat_fd(fd->get());
  if (!st) return fail(fmt::format("Failed to get metadata: {}", st.error()));
  Digest sha(Digest::Kind::Sha256), md5(Digest::Kind::Md5);
  auto count = for_each_chunk(fd->get(), kDigestChunk, [&](auto chunk) {
    sha.update(chunk);
    md5.update(chunk);
  });
  if (!count) return fail(messages::failed_to_read_file(count.error()));
  return FileHashInfo{path, sha.finish_hex(), md5.finish_hex(), st->size};
}

Error base64_failed(const std::string& cause) { return fail(fmt::format("Base64 decode error: {}", cause)); }

// Undoes gzip_compress_text in reverse order: base64, then gzip, then a check of the text. Bytes
// that are not UTF-8 are refused here, whereas ZipCreation decodes file names lossily.
Result<std::string> gzip_decompress_text(const std::string& text) {
  auto bytes = base64::decode(text);
  if (!bytes) return base64_failed(bytes.error());
  auto plain = gzip::gunzip_bytes(*bytes);
  if (!plain) return fail(plain.error());
  std::string out(plain->begin(), plain->end());
  if (auto bad = utf8::validate(out)) return fail(fmt::format("UTF-8 decode error: {}", bad->describe()));
  return out;
}

Result<Bytes> decode_base64(const std::string& text, base64::Alphabet alphabet) {
  auto bytes = base64::decode(text, alphabet);
  if (!bytes) return base64_failed(bytes.error());
  return bytes;
}

// ---- ZIP archives ------------------------------------------------------------------------------

constexpr std::uint64_t kMaxZipEntrySize = 104857600;
constexpr std::size_t kZipCopyChunk = 1 << 16;

Result<zip::Reader> open_archive(const std::string& path) {
  auto fd = platform::open_file(path, O_RDONLY);
  if (!fd) return fail(fmt::format("Failed to open zip: {}", fd.error()));
  auto source = platform::file_source(std::move(*fd));
  auto reader = source.and_then([](auto bytes) { return zip::Reader::open(std::move(bytes)); });
  if (!reader) return fail(fmt::format("Failed to read zip: {}", reader.error()));
  return reader;
}

Result<std::vector<ZipEntry>> zip_list(const std::string& path) {
  auto reader = open_archive(path);
  if (!reader) return fail(reader.error());
  std::vector<ZipEntry> out;
  out.reserve(reader->entries().size());
  for (std::size_t i = 0; i < reader->entries().size(); ++i) {
    // The opened entry is dropped at once; opening it is what checks its local header, encryption
    // and method. One entry that fails makes the whole listing fail, so no partial list is
    // returned.
    if (auto entry = reader->open_entry(i); !entry)
      return fail(fmt::format("Failed to read zip entry: {}", entry.error()));
    const auto& e = reader->entries()[i];
    out.push_back({e.name, e.uncompressed_size, e.is_dir()});
  }
  return out;
}

Result<Bytes> zip_extract_file(const std::string& zip_path, const std::string& entry_name) {
  // The name is only looked up in the archive, not used as a path here, yet names that could lead
  // out of a folder are refused before the archive is opened.
  if (!stays_inside(entry_name, Dots::Anywhere))
    return fail("Invalid zip entry name: must not contain '..' or start with '/'");
  auto reader = open_archive(zip_path);
  if (!reader) return fail(reader.error());
  auto index = reader->find(entry_name);
  // A missing name and an entry that cannot be opened share one error path. Past the check below,
  // index is therefore set and may be dereferenced.
  auto entry = index ? reader->open_entry(*index) : fail(std::string(zip::kEntryNotFound));
  if (!entry) return fail(fmt::format("Entry not found: {}", entry.error()));
  const std::uint64_t declared = reader->entries()[*index].uncompressed_size;
  // The limit is 100 MiB, and exactly that much is accepted. The declared size is tested before
  // any data is decoded; EntryReader yields no more than that size, so the test also bounds what
  // read_all returns.
  if (declared > kMaxZipEntrySize)
    return fail(fmt::format("Zip entry too large: {} bytes (limit: {} bytes)", declared, kMaxZipEntrySize));
  auto data = entry->read_all();
  if (!data) return fail(messages::failed_to_read_entry(data.error()));
  return data;
}

// Packs the tree at `source_dir`: every folder before its contents, in the order the system
// lists them, links not followed into. Unreadable entries are skipped; the archive being
// written is skipped too when it lies inside the tree (it would read its own output).
class ZipCreation {
 public:
  ZipCreation(zip::Writer& writer, platform::FileStatus output, zip::DosTime time)
      : writer_(writer), output_(output), time_(time) {}

  Result<void> run(const std::filesystem::path& root) {
    const platform::Folder& here = platform::Folder::current();
    auto st = here.status(root.native(), true);
    // The errno to report: that of the failed status, else, for a folder, a missing right to list
    // or enter it, else 0. Testing here makes an unreadable root an error before the walk starts.
    int error = !st ? st.error() : st->is_folder() ? here.check_access(root.native(), R_OK | X_OK) : 0;
    if (error) return fail(messages::failed_to_read_dir(root.string(), os_error_text(error)));
    if (!st->is_folder()) return add_path(root, "", *st);

    platform::WalkOptions options;
    options.max_depth = std::numeric_limits<std::uint32_t>::max();
    const std::string root_text = root.native();
    // Where names relative to the root begin: 10 for "/data/src", so "/data/src/a/b.txt" becomes
    // "a/b.txt". For "/" it is 1, as the slash is already counted.
    const std::size_t names_at = root_text.size() + (root_text.ends_with('/') ? 0 : 1);
    for (const auto& entry : platform::walk(root_text, options)) {
      if (entry.depth == 0) continue;
      const std::filesystem::path path = entry.path;
      const std::string name = utf8::decode_lossy(std::string_view(entry.path).substr(names_at));
      // The status of the link itself comes first: only a real folder is added here, and the walk
      // brings its contents afterwards. A link to a folder goes on to add_path and becomes a
      // folder entry with nothing under it.
      auto link = here.status(entry.path, false);
      if (!link) continue;  // vanished
      if (link->is_folder()) {
        if (auto r = add_folder(name); !r) return r;
        continue;
      }
      auto target = here.status(entry.path, true);
      if (!target) continue;  // a broken link
      if (auto r = add_path(path, name, *target); !r) return r;
    }
    return {};
  }

 private:
  // A file (a link's target included) becomes a file entry, anything else a folder entry.
  Result<void> add_path(const std::filesystem::path& path, const std::string& name, const platform::FileStatus& st) {
    if (!S_ISREG(st.mode)) return add_folder(name);
    // Compared by file status, not by path, so the output is also recognised through a link. This
    // must come before start_file, or an entry for the archive itself would already have begun.
    if (st.same_file(output_)) return {};
    zip::EntryOptions options{zip::kDeflate, 6, 0100644, time_};
    if (auto r = writer_.start_file(name, options); !r) return fail(fmt::format("Failed to start file: {}", r.error()));
    auto fd = platform::open_file(path, O_RDONLY);
    if (!fd) return fail(messages::failed_to_open_file(fd.error()));
    std::vector<std::uint8_t> buffer(kZipCopyChunk);
    for (;;) {
      auto n = platform::read_some(fd->get(), buffer);
      if (!n) return fail(messages::failed_to_read_file(os_error_text(n.error())));
      if (*n == 0) return {};
      if (auto r = writer_.write(std::span(buffer.data(), *n)); !r)
        return fail(fmt::format("Failed to write to zip: {}", r.error()));
    }
  }

  Result<void> add_folder(const std::string& name) {
    // Only a root that is neither a folder nor a regular file arrives with an empty name; without
    // this test it would be stored as "/".
    if (name.empty()) return {};
    zip::EntryOptions options{zip::kStored, 0, 040755, time_};
    if (auto r = writer_.add_directory(name + "/", options); !r)
      return fail(fmt::format("Failed to add directory: {}", r.error()));
    return {};
  }

  zip::Writer& writer_;
  platform::FileStatus output_;
  zip::DosTime time_;
};

Result<Unit> zip_create(const std::string& source_dir, const std::string& zip_path) {
  auto fd = platform::open_file(zip_path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  const auto not_created = [](const std::string& cause) {
    return fail(fmt::format("Failed to create zip: {}", cause));
  };
  if (!fd) return not_created(fd.error());
  // Needed before the walk, because add_path compares each file with it to keep the archive out of
  // itself. Taken from the descriptor, it describes the very file being written.
  auto output = platform::status_of(fd->get());
  if (!output) return not_created(os_error_text(output.error()));
  const auto time = zip::DosTime::from(std::chrono::system_clock::now());
  // On failure the writer still completes the archive with the entries written so far.
  zip::Writer writer(platform::file_sink(std::move(*fd)));
  if (auto r = ZipCreation(writer, *output, time).run(source_dir); !r) return fail(r.error());
  // Called here rather than left to the destructor, which would drop the error: a full disk may
  // show up only when the buffered tail is written.
  if (auto r = writer.finish(); !r) return fail(fmt::format("Failed to finish zip: {}", r.error()));
  return Unit{};
}

}  // namespace

// The command and argument names are what callers use. Arguments are listed in the order of the
// handler's parameters, and two of the same type, such as zipPath and entryName, could be swapped
// without a compile error.
void register_crypto_commands(CommandRegistry& r) {
  r.command("file_hash", fingerprint_file, arg<std::string>("path"));
  r.command("files_equal", files_equal, arg<std::string>("path1"), arg<std::string>("path2"));
  r.command(
      "gzip_compress", [](Bytes data) { return gzip::gzip_bytes(data); }, arg<Bytes>("data"));
  r.command(
      "gzip_decompress", [](Bytes data) { return gzip::gunzip_bytes(data); }, arg<Bytes>("data"));
  r.command(
      "gzip_compress_text",
      [](std::string text) -> Result<std::string> {
        // The packed bytes are binary, so they are sent as base64 to fit a string result.
        auto packed = gzip::gzip_bytes(
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
        if (!packed) return fail(packed.error());
        return base64::encode(*packed);
      },
      arg<std::string>("text"));
  r.command("gzip_decompress_text", gzip_decompress_text, arg<std::string>("text"));
  r.command("zip_list", zip_list, arg<std::string>("path"));
  r.command("zip_extract_file", zip_extract_file, arg<std::string>("zipPath"), arg<std::string>("entryName"));
  r.command("zip_create", zip_create, arg<std::string>("sourceDir"), arg<std::string>("zipPath"));
  r.command(
      "sha256_hash", [](Bytes data) -> Result<std::string> { return Digest::hex(Digest::Kind::Sha256, data); },
      arg<Bytes>("data"));
  r.command(
      "sha256_file", [](std::string path) { return digest_file(path, Digest::Kind::Sha256); },
      arg<std::string>("path"));
  r.command(
      "md5_hash", [](Bytes data) -> Result<std::string> { return Digest::hex(Digest::Kind::Md5, data); },
      arg<Bytes>("data"));
  r.command(
      "md5_file", [](std::string path) { return digest_file(path, Digest::Kind::Md5); }, arg<std::string>("path"));
  r.command(
      "random_bytes",
      [](std::uint64_t length) -> Result<Bytes> {
        // A larger request is cut, not refused: asking for 100000 gives 65536 bytes, so callers
        // must look at the length they get.
        Bytes out(std::min(length, kMaxRandomBytes));
        platform::fill_random(out);
        return out;
      },
      arg<std::uint64_t>("length"));
  r.command("uuid_v4", []() -> Result<std::string> { return platform::uuid_v4(); });
  r.command(
      "base64_encode", [](Bytes data) -> Result<std::string> { return base64::encode(data); }, arg<Bytes>("data"));
  r.command(
      "base64_decode", [](std::string text) { return decode_base64(text, base64::Alphabet::Standard); },
      arg<std::string>("text"));
  r.command(
      "base64_encode_urlsafe",
      [](Bytes data) -> Result<std::string> { return base64::encode(data, base64::Alphabet::UrlSafe); },
      arg<Bytes>("data"));
  // This alphabet has "-" and "_" in place of "+" and "/", so text from base64_encode_urlsafe
  // belongs here and not in base64_decode.
  r.command(
      "base64_decode_urlsafe", [](std::string text) { return decode_base64(text, base64::Alphabet::UrlSafe); },
      arg<std::string>("text"));
  r.command("file_hashes", file_hashes, arg<std::string>("path"));
}

}  // namespace orbin
