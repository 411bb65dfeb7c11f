#pragma once
// The workspace sandbox every path and document URI of an extension passes before a file is
// touched: the path must lie in one of the workspace folders, with nothing known allowed when
// no folder is known. Containment is checked on the text (components compared as written, a
// drive letter without case) and, on this machine, again with every link resolved, so a link
// inside the workspace cannot lead out of it.
//
// The checks on names only say where a path leads now; the file functions then act through
// descriptors: each workspace folder is opened once, and a path is opened beneath the folder
// that holds it with every component resolved inside it (`platform::open_beneath`), so a
// folder swapped for a link after the check leads nowhere outside.
#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "platform/fd.hpp"
#include "platform/folder.hpp"

namespace orbin::wasm {

inline constexpr std::string_view kOutsideWorkspace = "access denied: path is outside workspace";
// A workspace folder is the editor's: an extension works inside it but never removes, moves or
// replaces the folder itself, or a folder that holds one.
inline constexpr std::string_view kWorkspaceFolderItself = "access denied: path is or holds a workspace folder";

// The text without a leading "file://" (exactly, with case); nothing else is decoded.
std::string_view strip_file_scheme(std::string_view uri);

// How path texts are read: this machine's form ("/" roots) or the Windows form (drive and
// share prefixes). Both split at "/" and at "\".
enum class PathFlavor { Posix, Windows };

// Lexical normalisation: the prefix and root stay, empty and "." components go, ".." removes
// the name before it, a ".." right after the root or prefix goes and one leading a relative
// path stays. Components are joined with the flavour's separator.
std::string normalize_path(std::string_view path, PathFlavor flavor);

// The sandbox on the text alone: the normalised path when a folder holds it.
Result<std::string> resolve_workspace_path_text(std::string_view path, const std::vector<std::string>& folders,
                                                PathFlavor flavor);

// The sandbox on this machine: the text check, then the same check on the path and the
// folders with every link followed as far as they exist. Answers the normalised path. A path
// holding a NUL byte is refused first, with the shared path check's words.
Result<std::string> resolve_workspace_path(std::string_view path, const std::vector<std::string>& folders);

// Opens beneath a folder descriptor, by openat2 or the component walk (platform/folder.hpp).
using platform::force_component_walk;
using platform::open_beneath;

// The answer for an errno of `open_beneath`: leaving the folder is the sandbox's refusal.
std::string beneath_failure(int error);

// Tests only: called at the end of every look-up of a `WorkspaceRoots`, so that a test can
// change the file system between the look-ups of one host function. Empty calls nothing.
void set_lookup_hook(std::function<void()> hook);

// A sandboxed path as its folder's descriptor and the path below it, every link followed.
struct WorkspacePath {
  std::string path;      // the normalised text, as the sandbox answers it
  std::string physical;  // where it leads by name at the check, every link followed
  // The folder's descriptor, shared with the WorkspaceRoots: it stays open while the path is
  // held, even when the roots open the folder anew meanwhile. Empty when the folder is missing.
  std::shared_ptr<const platform::Folder> root;
  bool root_is_directory = false;
  std::string relative;  // below the folder; empty for the folder itself

  // `open_beneath` of the path (a folder that is itself a file is opened by its name).
  tl::expected<platform::UniqueFd, int> open(int flags, mode_t mode = 0) const;
};

// The entry a path names, its last component as written (a final link is the link): the
// folder holding it, opened beneath its workspace folder, and its name there.
struct WorkspaceEntry {
  std::string path;  // the normalised text
  platform::Folder parent;
  std::string name;
};

// The workspace folders, each opened once as a descriptor (after its own links are resolved)
// and opened again only when the folder's list or the folder itself changed.
class WorkspaceRoots {
 public:
  // The sandbox, then where the path lies with every link followed, below the folder holding it.
  Result<WorkspacePath> locate(std::string_view path, const std::vector<std::string>& folders);
  // The sandbox on the whole path (a final link leading out is refused, as it is for every
  // function), then the entry itself. An entry that is a workspace folder, or holds one, is
  // refused with `kWorkspaceFolderItself`, whichever name or link reaches it.
  Result<WorkspaceEntry> locate_entry(std::string_view path, const std::vector<std::string>& folders);

 private:
  struct Root {
    std::string folder;                              // as the editor named it
    std::vector<std::string> physical;               // its links resolved
    std::shared_ptr<const platform::Folder> opened;  // as a path; empty when the folder is missing
    bool is_directory = false;
    dev_t device = 0;
    ino_t inode = 0;
  };
  // The root of folders[index], whose physical components are `components`, opened and current.
  Root& root_at(std::size_t index, std::vector<std::string> components, const std::vector<std::string>& folders);
  // The root of the folder whose physical components begin `physical`, opened and current.
  Root* root_holding(const std::vector<std::string>& physical, const std::vector<std::string>& folders);

  std::vector<Root> roots_;
};

}  // namespace orbin::wasm
