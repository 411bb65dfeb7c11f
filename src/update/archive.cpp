#include "update/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orbin::update {
namespace {

using ArchiveReader = std::unique_ptr<archive, decltype(&archive_read_free)>;
using ArchiveWriter = std::unique_ptr<archive, decltype(&archive_write_free)>;

std::string error_of(archive* a) {
  const char* text = archive_error_string(a);
  return text ? text : "unknown archive error";
}

// The name's steps below the folder, "." steps and a leading "./" dropped; none when the name
// leaves the folder (absolute, or a ".." step).
std::optional<std::vector<std::string_view>> steps_inside(std::string_view name) {
  if (name.starts_with('/')) return std::nullopt;
  std::vector<std::string_view> steps;
  while (!name.empty()) {
    auto slash = name.find('/');
    std::string_view step = name.substr(0, slash);
    if (step == "..") return std::nullopt;
    if (!step.empty() && step != ".") steps.push_back(step);
    if (slash == std::string_view::npos) break;
    name.remove_prefix(slash + 1);
  }
  return steps;
}

std::string joined(const std::vector<std::string_view>& steps) {
  std::string out;
  for (auto step : steps) {
    if (!out.empty()) out += '/';
    out += step;
  }
  return out;
}

// A symbolic link's target, read from the link's folder, must not climb above the folder.
bool link_target_inside(const std::vector<std::string_view>& link_steps, std::string_view target) {
  if (target.empty() || target.starts_with('/')) return false;
  std::size_t depth = link_steps.size() - 1;  // the link's own folder
  while (!target.empty()) {
    auto slash = target.find('/');
    std::string_view step = target.substr(0, slash);
    if (step == "..") {
      if (depth == 0) return false;
      --depth;
    } else if (!step.empty() && step != ".") {
      ++depth;
    }
    if (slash == std::string_view::npos) break;
    target.remove_prefix(slash + 1);
  }
  return true;
}

std::string escapes(std::string_view name) {
  return fmt::format("the update archive entry '{}' leaves the install folder", name);
}

// Points the entry at its place below `into`; the error says why it may not be unpacked.
Result<bool> place_entry(archive_entry* entry, const std::filesystem::path& into) {
  const char* raw = archive_entry_pathname(entry);
  std::string name = raw ? raw : "";
  auto steps = steps_inside(name);
  if (!steps) return fail(escapes(name));
  // The folder itself: it exists already.
  if (steps->empty()) return false;
  if (const char* hardlink = archive_entry_hardlink(entry)) {
    auto target = steps_inside(hardlink);
    if (!target || target->empty()) return fail(escapes(name));
    archive_entry_set_hardlink(entry, (into / joined(*target)).c_str());
  } else {
    auto type = archive_entry_filetype(entry);
    if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (!target || !link_target_inside(*steps, target)) return fail(escapes(name));
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      return fail(fmt::format("the update archive entry '{}' is not a file, folder or link", name));
    }
  }
  archive_entry_set_pathname(entry, (into / joined(*steps)).c_str());
  // Modes as packed, without set-id bits: an update never needs them.
  archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
  return true;
}

}  // namespace

Result<void> unpack_tar_gz(int fd, const std::filesystem::path& into) {
  ArchiveReader reader(archive_read_new(), archive_read_free);
  ArchiveWriter writer(archive_write_disk_new(), archive_write_free);
  if (!reader || !writer) return fail("the update archive cannot be read: out of memory");
  // Both are built into the library; a reader without them fails at the open below.
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  // Names are made absolute below `into` after the checks above, so the library's own
  // absolute-path refusal cannot be used; it still refuses ".." and writing through links.
  archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                   ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  if (archive_read_open_fd(reader.get(), fd, 1 << 16) != ARCHIVE_OK)
    return fail(fmt::format("the update archive cannot be read: {}", error_of(reader.get())));
  while (true) {
    archive_entry* entry = nullptr;
    int status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    if (status < ARCHIVE_WARN)
      return fail(fmt::format("the update archive cannot be read: {}", error_of(reader.get())));
    auto placed = place_entry(entry, into);
    if (!placed) return fail(placed.error());
    if (!*placed) continue;
    if (archive_write_header(writer.get(), entry) < ARCHIVE_WARN)
      return fail(fmt::format("the update cannot be unpacked: {}", error_of(writer.get())));
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    while ((status = archive_read_data_block(reader.get(), &block, &size, &offset)) == ARCHIVE_OK) {
      if (archive_write_data_block(writer.get(), block, size, offset) < ARCHIVE_WARN)
        return fail(fmt::format("the update cannot be unpacked: {}", error_of(writer.get())));
    }
    if (status != ARCHIVE_EOF)
      return fail(fmt::format("the update archive cannot be read: {}", error_of(reader.get())));
    if (archive_write_finish_entry(writer.get()) < ARCHIVE_WARN)
      return fail(fmt::format("the update cannot be unpacked: {}", error_of(writer.get())));
  }
  if (archive_write_close(writer.get()) != ARCHIVE_OK)
    return fail(fmt::format("the update cannot be unpacked: {}", error_of(writer.get())));
  return {};
}

}  // namespace orbin::update
