// Workspace folders, finding files, watchers and file events, and workspace edits.
#include <fcntl.h>

#include <cerrno>
#include <cstdint>

#include "core/log.hpp"
#include "platform/fd.hpp"
#include "platform/file_io.hpp"
#include "platform/folder.hpp"
#include "platform/walker.hpp"
#include "text/glob.hpp"
#include "text/utf8.hpp"
#include "wasm/describe.hpp"
#include "wasm/host/state.hpp"

namespace orbin::wasm {
namespace {

// The include text of find-files: exactly "**/*" keeps every file; with "*." in it, a path
// must end with the text from the "." of the last "*." on; otherwise it must contain the
// text. No other glob syntax is understood.
class IncludeRule {
 public:
  explicit IncludeRule(std::string include) : include_(std::move(include)) {
    if (auto star_dot = include_.rfind("*."); star_dot != std::string::npos) suffix_ = include_.substr(star_dot + 1);
  }
  bool keeps(std::string_view path) const {
    if (include_ == "**/*") return true;
    if (suffix_) return path.ends_with(*suffix_);
    return path.find(include_) != std::string_view::npos;
  }

 private:
  std::string include_;
  std::optional<std::string> suffix_;
};

// Walks each folder depth first in the system's listing order: the folder itself first (a
// workspace folder that is a file is a candidate), then a folder before its contents, links
// not followed below the folder itself. An entry or folder that cannot be read is skipped
// alone. Keeps the regular files (links followed) the rule keeps and whose folder-relative
// path `excluded` refuses (an excluded folder is not entered). Stops once `limit` paths are
// kept. Each folder is entered through its parent's descriptor without following a link.
std::vector<std::string> walk_files(const std::vector<std::string>& folders, const IncludeRule& rule,
                                    std::uint32_t limit, const glob::GlobSet& excluded) {
  using Visit = platform::WalkOptions::Visit;
  std::vector<std::string> found;
  for (const auto& folder : folders) {
    if (found.size() >= limit) break;
    auto st = platform::Folder::current().status(folder, true);
    if (!st) continue;
    if (st->kind() == platform::EntryKind::File) {
      std::string text = utf8::decode_lossy(folder);
      if (rule.keeps(text)) found.push_back(std::move(text));
    }
    if (!st->is_folder()) continue;
    auto top = platform::Folder::open(folder);
    if (!top) continue;
    const std::size_t names_at = folder.size() + (folder.ends_with('/') ? 0 : 1);
    platform::WalkOptions options;
    options.max_depth = SIZE_MAX;
    options.limit = limit - found.size();
    options.visit = [&](const platform::WalkEntry& entry, const platform::Folder& holder) {
      if (entry.depth == 0) return Visit::Enter;
      if (!excluded.empty() && excluded.matches(utf8::decode_lossy(std::string_view(entry.path).substr(names_at))))
        return Visit::Skip;
      if (entry.kind == platform::EntryKind::Directory) return Visit::Enter;
      bool regular = entry.kind == platform::EntryKind::File;
      if (entry.kind == platform::EntryKind::Symlink) {
        auto target = holder.status(entry.name(), true);
        regular = target && target->kind() == platform::EntryKind::File;
      }
      return regular && rule.keeps(utf8::decode_lossy(entry.path)) ? Visit::Report : Visit::Skip;
    };
    for (const auto& entry : platform::walk(*top, folder, options)) found.push_back(utf8::decode_lossy(entry.path));
  }
  return found;
}

}  // namespace

std::vector<std::string> WasmHostState::get_workspace_folders() { return workspace_folders; }

std::optional<std::string> WasmHostState::get_workspace_name() { return workspace_name; }

std::vector<std::string> WasmHostState::find_files(std::string include, std::uint32_t max_results) {
  return walk_files(workspace_folders, IncludeRule(std::move(include)), max_results, glob::GlobSet());
}

std::vector<std::string> WasmHostState::find_files_with_exclude(std::string include, std::string exclude,
                                                                std::uint32_t max_results) {
  // An exclude pattern that does not compile, or an empty one, leaves nothing out.
  glob::GlobSet excluded;
  if (!exclude.empty()) excluded = glob::compile_skipping_invalid({exclude});
  return walk_files(workspace_folders, IncludeRule(std::move(include)), max_results, excluded);
}

// Nothing is watched: the handle 0 names no watcher, and no file event is ever sent.
WitResult<std::uint64_t> WasmHostState::create_file_system_watcher(std::string) { return 0; }
WitResult<std::uint64_t> WasmHostState::watch_files(std::string) { return 0; }
void WasmHostState::unwatch_files(std::uint64_t) {}

void WasmHostState::on_did_create_files(std::vector<std::string> uris) {
  log::info(log::kExtensionWasm, "[wasm-ext] files created: {}", describe(uris));
}

void WasmHostState::on_did_delete_files(std::vector<std::string> uris) {
  log::info(log::kExtensionWasm, "[wasm-ext] files deleted: {}", describe(uris));
}

void WasmHostState::on_did_rename_files(std::vector<std::string> old_uris, std::vector<std::string> new_uris) {
  log::info(log::kExtensionWasm, "[wasm-ext] files renamed: {} -> {}", describe(old_uris), describe(new_uris));
}

WitResult<void> WasmHostState::apply_workspace_edit(WorkspaceEdit) { return {}; }

WitResult<bool> WasmHostState::apply_workspace_edit_entries(std::vector<WorkspaceEditEntry> entries) {
  // Entries run in order; the first refusal or failure ends the edit, earlier entries stay done.
  for (const auto& entry : entries) {
    auto path = sandboxed(entry.uri);
    if (!path) return tl::unexpected(path.error());
    switch (entry.kind) {
      case WorkspaceEditKind::TextEdit:
        break;
      case WorkspaceEditKind::CreateFile: {
        // Without leave to overwrite, an existing file is kept as it is.
        if (entry.create_options && !entry.create_options->overwrite) {
          auto created = path->open(O_WRONLY | O_CREAT | O_EXCL | platform::kOpenWithoutBlocking, 0666);
          if (!created && created.error() != EEXIST) return tl::unexpected(beneath_failure(created.error()));
        } else if (auto emptied = write_bytes(*path, ""); !emptied) {
          return tl::unexpected(emptied.error());
        }
        break;
      }
      case WorkspaceEditKind::DeleteFile: {
        bool recursive = entry.delete_options && entry.delete_options->recursive;
        // A failed removal does not end the edit; a workspace folder refused by the sandbox does.
        auto named = sandboxed_entry(entry.uri);
        if (!named) {
          if (named.error() == kWorkspaceFolderItself) return tl::unexpected(named.error());
          break;
        }
        if (recursive) {
          (void)remove_tree(*named);
        } else {
          (void)named->parent.remove_file(named->name);
        }
        break;
      }
      case WorkspaceEditKind::RenameFile: {
        if (!entry.new_uri) break;
        bool overwrite = !entry.rename_options || entry.rename_options->overwrite;
        if (auto moved = move_path(entry.uri, *entry.new_uri, overwrite); !moved) return tl::unexpected(moved.error());
        break;
      }
    }
  }
  return true;
}

}  // namespace orbin::wasm
