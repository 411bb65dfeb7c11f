// Workspace folders, finding files, watchers and file events, and workspace edits.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "text/glob.hpp"
#include "core/log.hpp"
#include "core/os_error.hpp"
#include "text/utf8.hpp"
#include "platform/fd.hpp"
#include "wasm/describe.hpp"
#include "wasm/host/state.hpp"

namespace orbin::wasm {
namespace {

namespace fs = std::filesystem;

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

// Walks each folder depth first in the system's listing order, a folder before its contents,
// links not followed below the folder itself, unreadable parts skipped; keeps the regular
// files (links followed) the rule keeps and whose folder-relative path `excluded` refuses.
// Stops once `limit` paths are kept.
std::vector<std::string> walk_files(const std::vector<std::string>& folders, const IncludeRule& rule,
                                    std::uint32_t limit, const glob::GlobSet& excluded) {
  std::vector<std::string> found;
  for (const auto& folder : folders) {
    if (found.size() >= limit) break;
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (found.size() >= limit) break;
      std::string relative = utf8::decode_lossy(it->path().lexically_relative(folder).native());
      if (!excluded.empty() && excluded.matches(relative)) {
        if (it->is_directory(ec)) it.disable_recursion_pending();
        ec.clear();
        continue;
      }
      std::error_code type_ec;
      if (!it->is_regular_file(type_ec)) continue;
      std::string path = utf8::decode_lossy(it->path().native());
      if (rule.keeps(path)) found.push_back(std::move(path));
    }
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
        bool keep_existing = entry.create_options && !entry.create_options->overwrite;
        platform::UniqueFd created(
            ::open(path->c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (keep_existing ? O_EXCL : O_TRUNC), 0666));
        if (!created && !(keep_existing && errno == EEXIST)) return tl::unexpected(last_os_error());
        break;
      }
      case WorkspaceEditKind::DeleteFile: {
        bool recursive = entry.delete_options && entry.delete_options->recursive;
        // A failed removal does not end the edit.
        if (recursive) {
          (void)remove_tree(*path);
        } else {
          (void)::unlink(path->c_str());
        }
        break;
      }
      case WorkspaceEditKind::RenameFile: {
        if (!entry.new_uri) break;
        auto target = sandboxed(*entry.new_uri);
        if (!target) return tl::unexpected(target.error());
        bool overwrite = !entry.rename_options || entry.rename_options->overwrite;
        if (auto moved = move_path(*path, *target, overwrite); !moved) return tl::unexpected(moved.error());
        break;
      }
    }
  }
  return true;
}

}  // namespace orbin::wasm
