#include "update/install_list.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "core/os_error.hpp"
#include "platform/file_io.hpp"
#include "platform/folder.hpp"
#include "text/lines.hpp"
#include "text/path_check.hpp"

namespace orbin::update {
namespace {

namespace fs = std::filesystem;

// A release's list is a few thousand lines; anything far larger is not one.
constexpr std::size_t kMaxListBytes = 4 << 20;

// The path without a leading "./" and trailing "/"; none when a step is empty, "." or "..",
// or the path is absolute.
std::optional<std::string> listed_path(std::string_view line) {
  if (line.starts_with("./")) line.remove_prefix(2);
  while (line.ends_with('/')) line.remove_suffix(1);
  if (line.empty() || !stays_inside(line)) return std::nullopt;
  for (std::string_view rest = line; !rest.empty();) {
    auto slash = rest.find('/');
    std::string_view step = rest.substr(0, slash);
    if (step.empty() || step == ".") return std::nullopt;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return std::string(line);
}

FolderRefusal unreadable(const fs::path& path, int error) {
  return {FolderRefusal::Kind::Unreadable, fmt::format("{}: {}", path.string(), os_error_text(error))};
}

// Depth-first over the tree, each folder's names in byte order, stopping at the first entry
// the list leaves out; an unlisted folder is not entered.
tl::expected<void, FolderRefusal> check_tree(const fs::path& folder, const std::string& prefix,
                                             const std::set<std::string>& listed) {
  auto listing = platform::Folder::open(folder.native());
  if (!listing) return tl::unexpected(unreadable(folder, listing.error()));
  std::vector<std::pair<std::string, platform::EntryKind>> children;
  if (int error =
          listing->list([&](std::string_view name, platform::EntryKind kind) { children.emplace_back(name, kind); }))
    return tl::unexpected(unreadable(folder, error));
  std::sort(children.begin(), children.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [name, listed_kind] : children) {
    std::string relative = prefix.empty() ? name : prefix + "/" + name;
    if (prefix.empty() && name == kInstallListName) continue;
    if (!listed.contains(relative)) return tl::unexpected(FolderRefusal{FolderRefusal::Kind::Unlisted, relative});
    platform::EntryKind kind = listed_kind;
    if (kind == platform::EntryKind::Unknown) {
      // Neither the listing nor a look at the entry told what it is: the look's cause refuses.
      auto status = listing->status(name, false);
      if (!status) return tl::unexpected(unreadable(folder / name, status.error()));
      kind = status->kind();
    }
    if (kind == platform::EntryKind::Directory) {
      if (auto inside = check_tree(folder / name, relative, listed); !inside) return inside;
    }
  }
  return {};
}

}  // namespace

Result<std::set<std::string>> read_install_list(std::string_view text) {
  std::set<std::string> paths;
  std::string error;
  for_each_line(text, [&](std::size_t number, std::string_view line) {
    if (line.empty()) return true;
    auto path = listed_path(line);
    if (!path) {
      error = fmt::format("line {} is not a path inside the folder: '{}'", number, line);
      return false;
    }
    paths.insert(std::move(*path));
    return true;
  });
  if (!error.empty()) return fail(error);
  return paths;
}

tl::expected<void, FolderRefusal> check_own_folder(const fs::path& folder) {
  const fs::path list = folder / kInstallListName;
  auto status = platform::Folder::current().status(list.native(), false);
  if (!status) {
    if (status.error() == ENOENT) return tl::unexpected(FolderRefusal{FolderRefusal::Kind::NoList, {}});
    return tl::unexpected(FolderRefusal{FolderRefusal::Kind::Unreadable,
                                        fmt::format("{}: {}", list.string(), os_error_text(status.error()))});
  }
  // A link could name any file at all; the release step writes a plain file.
  if (!S_ISREG(status->mode)) return tl::unexpected(FolderRefusal{FolderRefusal::Kind::NoList, {}});
  auto text = platform::read_file_text(list.string(), kMaxListBytes);
  if (!text)
    return tl::unexpected(
        FolderRefusal{FolderRefusal::Kind::Unreadable, fmt::format("{}: {}", list.string(), text.error())});
  auto listed = read_install_list(*text);
  if (!listed)
    return tl::unexpected(
        FolderRefusal{FolderRefusal::Kind::Unreadable, fmt::format("{}: {}", list.string(), listed.error())});
  return check_tree(folder, "", *listed);
}

}  // namespace orbin::update
