#pragma once
// Test support for the self-update: a minisign key made by the minisign tool when the test
// runs, gzip-compressed tar archives written entry by entry (including ones no well-behaved
// tool would write), and a folder tree's fingerprint to show that an install stayed as it was.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "codecs/base64.hpp"
#include "support/temp_dir.hpp"

namespace orbin::testing {

inline std::string base64_of(std::string_view text) {
  return base64::encode(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// A key pair of the minisign tool, without a password, in a folder of its own.
class MinisignSigner {
 public:
  MinisignSigner() { run(fmt::format("minisign -G -W -p '{}' -s '{}'", dir_.at("key.pub"), dir_.at("key.sec"))); }

  // The base64 text of the public-key file: the form the configuration holds.
  std::string public_key() const { return base64_of(public_key_file()); }
  std::string public_key_file() const { return read_whole_file(dir_.at("key.pub")); }

  // The signature file's text for `file`, with the tool's own trusted comment (the time and
  // the file's name) unless one is given; `legacy` signs the file itself rather than its hash.
  std::string sign(const std::string& file, const std::optional<std::string>& trusted_comment = std::nullopt,
                   bool legacy = false) {
    std::string out = dir_.at(fmt::format("sig-{}.minisig", ++count_));
    std::string comment = trusted_comment ? fmt::format("-t '{}'", *trusted_comment) : "";
    run(fmt::format("minisign -S {} -s '{}' -m '{}' -x '{}' {}", legacy ? "-l" : "", dir_.at("key.sec"), file, out,
                    comment));
    return read_whole_file(out);
  }

 private:
  static void run(const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + command);
  }
  TempDir dir_;
  int count_ = 0;
};

struct TarEntry {
  std::string name;
  mode_t type = AE_IFREG;  // AE_IFREG, AE_IFDIR, AE_IFLNK, AE_IFIFO...
  mode_t perm = 0644;
  std::string content;   // a file's bytes
  std::string link;      // a symbolic link's target
  std::string hardlink;  // set: a hard link to this earlier entry

  static TarEntry file(std::string name, std::string content, mode_t perm = 0644) {
    return {std::move(name), AE_IFREG, perm, std::move(content), {}, {}};
  }
  static TarEntry folder(std::string name) { return {std::move(name), AE_IFDIR, 0755, {}, {}, {}}; }
  static TarEntry symlink(std::string name, std::string target) {
    return {std::move(name), AE_IFLNK, 0777, {}, std::move(target), {}};
  }
  static TarEntry hard_link(std::string name, std::string target) {
    return {std::move(name), AE_IFREG, 0644, {}, {}, std::move(target)};
  }
  static TarEntry special(std::string name, mode_t type) { return {std::move(name), type, 0644, {}, {}, {}}; }
};

// Writes the entries as they are given: names are not cleaned, so escaping ones can be made.
inline void write_tar_gz(const std::string& path, const std::vector<TarEntry>& entries) {
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) throw std::runtime_error("cannot write " + path);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_filetype(entry, e.type);
    archive_entry_set_perm(entry, e.perm);
    if (!e.hardlink.empty()) archive_entry_set_hardlink(entry, e.hardlink.c_str());
    if (e.type == AE_IFLNK) archive_entry_set_symlink(entry, e.link.c_str());
    bool data = e.type == AE_IFREG && e.hardlink.empty();
    archive_entry_set_size(entry, data ? static_cast<la_int64_t>(e.content.size()) : 0);
    archive_write_header(a, entry);
    if (data) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
}

// Makes a folder unwritable for as long as it lives: without its write bits, or, for root
// (whom those do not stop), with the file system's immutable flag.
class UnwritableFolder {
 public:
  explicit UnwritableFolder(std::filesystem::path folder) : folder_(std::move(folder)) {
    if (!running_as_root()) {
      std::filesystem::permissions(folder_, std::filesystem::perms(0555));
      done_ = true;
      return;
    }
    int fd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int flags = 0;
    if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      flags |= FS_IMMUTABLE_FL;
      done_ = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    if (!done_) why_ = std::strerror(errno);
    if (fd >= 0) ::close(fd);
  }
  ~UnwritableFolder() {
    if (!done_) return;
    if (!running_as_root()) {
      std::filesystem::permissions(folder_, std::filesystem::perms(0755));
      return;
    }
    int fd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int flags = 0;
    if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      flags &= ~FS_IMMUTABLE_FL;
      ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
    if (fd >= 0) ::close(fd);
  }
  UnwritableFolder(const UnwritableFolder&) = delete;
  UnwritableFolder& operator=(const UnwritableFolder&) = delete;

  explicit operator bool() const { return done_; }
  const std::string& why() const { return why_; }

 private:
  std::filesystem::path folder_;
  bool done_ = false;
  std::string why_;
};

// Every entry below `root` with its kind, mode and content (a link's target), so two calls
// compare equal exactly when nothing changed.
inline std::map<std::string, std::string> tree_of(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> tree;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st;
    ::lstat(it->path().c_str(), &st);
    std::string what = fmt::format("{:o} ", st.st_mode);
    if (it->is_symlink())
      what += fs::read_symlink(it->path()).string();
    else if (it->is_regular_file())
      what += read_whole_file(it->path());
    tree[it->path().lexically_relative(root).string()] = what;
  }
  return tree;
}

}  // namespace orbin::testing
