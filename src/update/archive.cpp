#include "update/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "text/path_check.hpp"
#include "update/messages.hpp"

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
  if (!stays_inside(name)) return std::nullopt;
  std::vector<std::string_view> steps;
  while (!name.empty()) {
    auto slash = name.find('/');
    std::string_view step = name.substr(0, slash);
    if (!step.empty() && step != ".") steps.push_back(step);
    if (slash == std::string_view::npos) break;
    name.remove_prefix(slash + 1);
  }
  return steps;
}

// The steps of an entry's folder.
std::span<const std::string_view> folder_of(const std::vector<std::string_view>& steps) {
  return std::span(steps).first(steps.size() - 1);
}

template <typename Steps>
std::string joined(const Steps& steps) {
  std::string out;
  for (const auto& step : steps) {
    if (!out.empty()) out += '/';
    out += step;
  }
  return out;
}

// The symbolic links unpacked so far, so that a link's target is resolved as the file system
// will resolve it: a step that names an earlier link goes where that link goes.
class LinkModel {
 public:
  enum class Lead { Inside, Outside, Loop };

  // Where `target`, read from the folder `from` (steps below the top), leads: inside, out of
  // the folder (directly or through other links), or round a loop of links.
  Lead lead(std::span<const std::string_view> from, std::string_view target) const {
    if (target.starts_with('/')) return Lead::Outside;
    // The starting folder is taken as it stands: the unpacker never writes through a link.
    std::vector<std::string> at(from.begin(), from.end());
    std::vector<std::string> pending;
    push_steps(pending, target);
    int followed = 0;
    while (!pending.empty()) {
      std::string step = std::move(pending.back());
      pending.pop_back();
      if (step == "..") {
        if (at.empty()) return Lead::Outside;
        at.pop_back();
        continue;
      }
      at.push_back(std::move(step));
      auto link = links_.find(joined(at));
      if (link == links_.end()) continue;
      // As the kernel does, a chain of more than 40 links is not followed.
      if (++followed > 40) return Lead::Loop;
      if (link->second.starts_with('/')) return Lead::Outside;
      at.pop_back();
      push_steps(pending, link->second);
    }
    return Lead::Inside;
  }

  // The first link that does not lead inside now, and where it leads: a later entry can
  // change where an earlier link's steps go, so once all are made each is resolved again.
  std::optional<std::pair<std::string, Lead>> first_not_inside() const {
    for (const auto& [path, target] : links_)
      if (auto where = lead(folder_of(*steps_inside(path)), target); where != Lead::Inside)
        return std::pair(path, where);
    return std::nullopt;
  }

  // The entry at `path` is now a link to `target`, or (none) no longer a link.
  void record(const std::string& path, std::optional<std::string> target) {
    if (target)
      links_[path] = std::move(*target);
    else
      links_.erase(path);
  }

 private:
  // The steps of `path`, pushed so that the first is taken next; empty and "." steps dropped.
  static void push_steps(std::vector<std::string>& pending, std::string_view path) {
    std::vector<std::string> steps;
    for (std::string_view rest = path; !rest.empty();) {
      auto slash = rest.find('/');
      std::string_view step = rest.substr(0, slash);
      if (!step.empty() && step != ".") steps.emplace_back(step);
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
    pending.insert(pending.end(), std::make_move_iterator(steps.rbegin()), std::make_move_iterator(steps.rend()));
  }

  std::map<std::string, std::string> links_;
};

std::string escapes(std::string_view name) {
  return fmt::format("the update archive entry '{}' leaves the install folder", name);
}

std::optional<std::string> refusal(std::string_view name, LinkModel::Lead lead) {
  switch (lead) {
    case LinkModel::Lead::Inside:
      return std::nullopt;
    case LinkModel::Lead::Outside:
      return escapes(name);
    case LinkModel::Lead::Loop:
      break;
  }
  return fmt::format("the update archive entry '{}' is a loop of links", name);
}

// Points the entry at its place below `into` and records what it makes in `links`; the error
// says why it may not be unpacked.
Result<bool> place_entry(archive_entry* entry, const std::filesystem::path& into, LinkModel& links) {
  const char* raw = archive_entry_pathname(entry);
  std::string name = raw ? raw : "";
  auto steps = steps_inside(name);
  if (!steps) return fail(escapes(name));
  // The folder itself: it exists already.
  if (steps->empty()) return false;
  std::string path = joined(*steps);
  std::optional<std::string> link_target;
  if (const char* hardlink = archive_entry_hardlink(entry)) {
    // The system follows links on the way to a hard link's target.
    auto target = steps_inside(hardlink);
    if (!target || target->empty()) return fail(escapes(name));
    if (auto refused = refusal(name, links.lead({}, hardlink))) return fail(*refused);
    archive_entry_set_hardlink(entry, (into / joined(*target)).c_str());
  } else {
    auto type = archive_entry_filetype(entry);
    if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (!target || !*target) return fail(escapes(name));
      if (auto refused = refusal(name, links.lead(folder_of(*steps), target))) return fail(*refused);
      link_target = target;
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      return fail(fmt::format("the update archive entry '{}' is not a file, folder or link", name));
    }
  }
  links.record(path, std::move(link_target));
  archive_entry_set_pathname(entry, (into / path).c_str());
  // Modes as packed, without set-id bits: an update never needs them.
  archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
  return true;
}

}  // namespace

Result<void> unpack_tar_gz(int fd, const std::filesystem::path& into) {
  ArchiveReader reader(archive_read_new(), archive_read_free);
  ArchiveWriter writer(archive_write_disk_new(), archive_write_free);
  if (!reader || !writer) return step_failed(Step::ReadArchive, "out of memory");
  // Both are built into the library; a reader without them fails at the open below.
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  // Names are made absolute below `into` after the checks above, so the library's own
  // absolute-path refusal cannot be used; it still refuses ".." and writing through links.
  archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                   ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  if (archive_read_open_fd(reader.get(), fd, 1 << 16) != ARCHIVE_OK)
    return step_failed(Step::ReadArchive, error_of(reader.get()));
  LinkModel links;
  while (true) {
    archive_entry* entry = nullptr;
    int status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    if (status < ARCHIVE_WARN) return step_failed(Step::ReadArchive, error_of(reader.get()));
    auto placed = place_entry(entry, into, links);
    if (!placed) return fail(placed.error());
    if (!*placed) continue;
    if (archive_write_header(writer.get(), entry) < ARCHIVE_WARN)
      return step_failed(Step::Unpack, error_of(writer.get()));
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    while ((status = archive_read_data_block(reader.get(), &block, &size, &offset)) == ARCHIVE_OK) {
      if (archive_write_data_block(writer.get(), block, size, offset) < ARCHIVE_WARN)
        return step_failed(Step::Unpack, error_of(writer.get()));
    }
    if (status != ARCHIVE_EOF) return step_failed(Step::ReadArchive, error_of(reader.get()));
    if (archive_write_finish_entry(writer.get()) < ARCHIVE_WARN)
      return step_failed(Step::Unpack, error_of(writer.get()));
  }
  if (auto link = links.first_not_inside()) return fail(*refusal(link->first, link->second));
  if (archive_write_close(writer.get()) != ARCHIVE_OK) return step_failed(Step::Unpack, error_of(writer.get()));
  return {};
}

}  // namespace orbin::update
