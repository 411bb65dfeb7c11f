/*
 * Reads and writes whole files and byte ranges through descriptors. The whole-file readers meet in
 * read_whole, which keeps to the caller's limit, and the UTF-8 variants check the text it gives
 * back. write_file_replacing fills a new file beside the target and renames it over the old one,
 * falling back to write_in_place where a rename would not do. The positioned calls leave the
 * descriptor's offset alone, while read_some, read_full and FileSink::write move it.
 */
#include "platform/file_io.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <new>

#include "core/os_error.hpp"
#include "platform/folder.hpp"
#include "text/path_check.hpp"
#include "text/utf8.hpp"

namespace orbin::platform {
namespace {

// An errno of the calls below worded, for the callers that answer text.
std::string worded(int error) { return os_error_text(error); }

}  // namespace

// An open that waits, on a FIFO for example, can be interrupted by a signal, so EINTR is tried
// again; any other errno ends the loop.
Result<UniqueFd> open_file(const std::filesystem::path& path, int flags, mode_t mode) {
  if (auto no_nul = check_no_nul(path.native()); !no_nul) return fail(no_nul.error());
  for (;;) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return UniqueFd(fd);
    if (errno != EINTR) return fail(last_os_error());
  }
}

ErrnoOr<std::size_t> read_some(int fd, std::span<std::uint8_t> out) {
  return read_once(fd, {reinterpret_cast<char*>(out.data()), out.size()});
}

// One read may bring less than was asked, as from a pipe, so a count below out.size() means the
// end of the file, not a short read.
ErrnoOr<std::size_t> read_full(int fd, std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    auto n = read_some(fd, out.subspan(done));
    if (!n) return n;
    if (*n == 0) break;
    done += *n;
  }
  return done;
}

// Each round asks for what is still missing: of 100 bytes wanted at offset 50, a first answer of
// 60 leaves 40 to read at offset 110.
ErrnoOr<std::size_t> pread_full(int fd, std::span<std::uint8_t> out, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(errno);
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

ErrnoOr<void> pwrite_all(int fd, std::span<const std::uint8_t> data, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

ErrnoOr<void> truncate_file(int fd, std::uint64_t size) {
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) return tl::unexpected(errno);
  return {};
}

ErrnoOr<void> close_file(UniqueFd fd) {
  // Released first, so that UniqueFd cannot close the number a second time. A failed close is not
  // repeated: Linux has freed the number by then, and another thread may already hold it.
  if (::close(fd.release()) != 0) return tl::unexpected(errno);
  return {};
}

namespace {

class FileSource : public ByteSource {
 public:
  FileSource(UniqueFd fd, std::uint64_t size) : fd_(std::move(fd)), size_(size) {}
  std::uint64_t size() const override { return size_; }
  Result<std::size_t> read_at(std::span<std::uint8_t> out, std::uint64_t offset) const override {
    return pread_full(fd_.get(), out, offset).map_error(worded);
  }

 private:
  UniqueFd fd_;
  std::uint64_t size_;
};

// write_at does not move the offset that write goes on from, so earlier bytes can be filled in
// later without upsetting the sequence.
class FileSink : public ByteSink {
 public:
  explicit FileSink(UniqueFd fd) : fd_(std::move(fd)) {}
  Result<void> write(std::span<const std::uint8_t> data) override {
    return write_all(fd_.get(), std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  }
  Result<void> write_at(std::span<const std::uint8_t> data, std::uint64_t offset) override {
    return pwrite_all(fd_.get(), data, offset).map_error(worded);
  }

 private:
  UniqueFd fd_;
};

}  // namespace

Result<std::shared_ptr<const ByteSource>> file_source(UniqueFd fd) {
  // The size is measured once; a source whose file grows later still reports the old one.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(last_os_error());
  return std::make_shared<const FileSource>(std::move(fd), static_cast<std::uint64_t>(st.st_size));
}

std::unique_ptr<ByteSink> file_sink(UniqueFd fd) { return std::make_unique<FileSink>(std::move(fd)); }

namespace {

std::string too_large(std::size_t limit) {
  return fmt::format("file is too large to read into memory (the limit is {} bytes)", limit);
}

template <class Buffer>
Result<Buffer> read_whole(int fd, std::size_t limit) {
  try {
    Buffer out;
    struct stat st {};
    // The size is a hint only: files may grow while read, and /proc files report 0.
    std::size_t expected = 0;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      if (static_cast<std::uint64_t>(st.st_size) > limit) return fail(too_large(limit));
      expected = static_cast<std::size_t>(st.st_size);
    }
    std::size_t used = 0;
    // The extra byte lets the end of the file be seen without growing the buffer: for a file of 10
    // bytes, a buffer of 11 takes 10 and the next read answers 0.
    out.resize(expected + 1);
    while (true) {
      if (used == out.size()) {
        if (out.size() > limit) return fail(too_large(limit));
        // Growth stops at limit + 1, the one byte more that shows the input is over the limit.
        // With no size known and a limit of 10, the sizes are 1, 2, 4, 8 and 11.
        out.resize(std::min(out.size() * 2, limit + 1));
      }
      auto n = read_some(fd, {reinterpret_cast<std::uint8_t*>(out.data()) + used, out.size() - used});
      if (!n) return fail(os_error_text(n.error()));
      if (*n == 0) break;
      used += *n;
      if (used > limit) return fail(too_large(limit));
    }
    out.resize(used);
    return out;
  } catch (const std::bad_alloc&) {
    return fail(os_error_text(ENOMEM));
  }
}

// The old content is gone once the open succeeds, so a later failure leaves the file incomplete.
// The close is checked because some file systems report a failed write only then.
Result<void> write_in_place(const std::string& path, std::string_view data) {
  auto fd = open_file(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!fd) return fail(fd.error());
  if (auto r = write_all(fd->get(), data); !r) return r;
  return close_file(std::move(*fd)).map_error(worded);
}

// The file a write to `path` lands in: symlinks resolved. Empty when the write should go
// through `path` itself (a dangling link, or a path that cannot be resolved). Resolved as the
// kernel resolves it, so that "file/" is refused as the kernel refuses it, not taken as "file".
std::string replacement_target(const std::string& path) {
  auto real = canonical_path(path);
  if (real) return *real;
  struct stat st {};
  // When lstat finds an entry although the path does not resolve, it is a dangling link: the empty
  // answer lets the open follow it and create the file it names.
  if (real.error() == ENOENT && ::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return path;
  return {};
}

}  // namespace

Result<std::string> read_file_text(const std::string& path, std::size_t limit) {
  auto fd = open_file(path, O_RDONLY);
  if (!fd) return fail(fd.error());
  return read_whole<std::string>(fd->get(), limit);
}

Result<Bytes> read_file_bytes(const std::string& path, std::size_t limit) {
  auto fd = open_file(path, O_RDONLY);
  if (!fd) return fail(fd.error());
  return read_whole<Bytes>(fd->get(), limit);
}

Result<std::string> read_fd_text(int fd, std::size_t limit) { return read_whole<std::string>(fd, limit); }

namespace {

Result<std::string> utf8_only(Result<std::string> text) {
  if (!text) return text;
  if (auto valid = utf8::require_valid(*text); !valid) return fail(valid.error());
  return text;
}

}  // namespace

Result<std::string> read_utf8_file(const std::string& path, std::size_t limit) {
  return utf8_only(read_file_text(path, limit));
}

Result<std::string> read_utf8_fd(int fd, std::size_t limit) { return utf8_only(read_fd_text(fd, limit)); }

Result<Bytes> read_fd_bytes(int fd, std::size_t limit) { return read_whole<Bytes>(fd, limit); }

Result<FileStatus> require_regular_file(int fd) {
  auto st = status_of(fd);
  if (!st) return fail(os_error_text(st.error()));
  if (S_ISDIR(st->mode)) return fail(os_error_text(EISDIR));
  if (S_ISFIFO(st->mode)) return fail("not a regular file: a FIFO");
  if (S_ISSOCK(st->mode)) return fail("not a regular file: a socket");
  if (S_ISCHR(st->mode)) return fail("not a regular file: a character device");
  if (S_ISBLK(st->mode)) return fail("not a regular file: a block device");
  if (!S_ISREG(st->mode)) return fail("not a regular file");
  // /proc files look regular but are made as they are read: their size is 0 and some never end.
  struct statfs fs {};
  if (::fstatfs(fd, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC) return fail("not a regular file: a /proc entry");
  // F_SETFL sets the status flags as a whole, so the current ones are read first and O_NONBLOCK
  // alone is taken out.
  int status = ::fcntl(fd, F_GETFL);
  if (status < 0 || ((status & O_NONBLOCK) && ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0))
    return fail(last_os_error());
  return *st;
}

Result<void> write_file_replacing(const std::string& path, std::string_view data) {
  std::string target = replacement_target(path);
  if (target.empty()) return write_in_place(path, data);

  auto old = Folder::current().status(target, true);
  bool existed = old.has_value();
  // A rename would put an ordinary file in place of a device or FIFO, and would part this name
  // from a file's other links, which would keep the old content.
  if (existed && (!S_ISREG(old->mode) || old->links > 1)) return write_in_place(path, data);

  {
    auto replacement = Folder::current().replacement(target, 0666);
    if (!replacement) return write_in_place(path, data);
    // The owner comes before the mode because changing it can clear the set-user-ID and
    // set-group-ID bits. The mask drops the file type: 0100644 becomes 0644.
    bool kept = !existed || (((old->owner == ::geteuid() && old->group == ::getegid()) ||
                              replacement->set_owner(old->owner, old->group) == 0) &&
                             replacement->set_mode(old->mode & 07777) == 0);
    if (kept) {
      // Returning here destroys the replacement, which removes the new file; the old one is
      // untouched.
      if (auto r = write_all(replacement->fd(), data); !r) return r;
      if (int error = replacement->commit(true)) return fail(os_error_text(error));
      return {};
    }
  }
  // The new file could not take the old one's owner or mode: it is gone again, and the old
  // file is written in place.
  return write_in_place(path, data);
}

}  // namespace orbin::platform
