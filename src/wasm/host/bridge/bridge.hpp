#pragma once
// The host side of execute-command: "__orbin.tsserver" sends one TypeScript server request and
// "__orbin.lsp" one language-server request for the calling extension, and answers the
// server's raw JSON response text. Each extension's servers are its own: started on first
// use, held by its host state and killed and reaped when that ends.
#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "wasm/host/bridge/servers.hpp"
#include "wasm/host/bridge/settings.hpp"
#include "wasm/host/sandbox.hpp"

namespace orbin::wasm::bridge {

inline constexpr std::string_view kTsserverCommand = "__orbin.tsserver";
inline constexpr std::string_view kLspCommand = "__orbin.lsp";

struct DocumentView {
  std::string_view text;
  std::string_view language_id;
};

// What the bridge reads of its extension's host state. A server is handed only text the
// extension may read itself: a mirrored document, or a file that the extension's read-file
// would read (inside the workspace folders, opened beneath the folder's descriptor); any
// other file is announced as empty.
struct BridgeContext {
  // The extension's copy of an editor document, by URI.
  std::function<std::optional<DocumentView>(const std::string& uri)> document;
  const std::vector<std::string>& workspace_folders;
  // The descriptors of those folders, shared with the extension's file host functions.
  WorkspaceRoots& roots;
};

// The language id announced for a document that names none, by the path's suffix.
std::string_view language_id_for_path(std::string_view path);

class Bridge {
 public:
  explicit Bridge(BridgeSettings settings = {});
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Any id but the two pseudo-commands answers "command not implemented: {}".
  Result<std::string> execute_command(std::string_view id, std::string_view args, const BridgeContext& context);

  // Kills and reaps every server and forgets what they were told.
  void end_servers();

  // For a document the editor synced: the TypeScript server hears of it again at once (as
  // `reannounce_to_tsserver`), and each language server told of the URI is sent
  // "textDocument/didChange" before its next request when the text differs from the one it
  // was last told. Nothing is started.
  void document_synced(const std::string& uri, const BridgeContext& context);

  // For a document changed in the editor: a path the TypeScript server was told about is
  // announced again with its current content; any other gets nothing and starts nothing.
  void reannounce_to_tsserver(const std::string& path, const BridgeContext& context);

  bool announced_to_tsserver(const std::string& path) const { return tsserver_open_files_.contains(path); }
  std::optional<pid_t> tsserver_pid() const;
  std::optional<pid_t> server_pid(const std::string& name) const;

 private:
  // What a language server was last told of one document.
  struct ToldDocument {
    int version = 1;
    Bytes digest;  // of the text
  };
  struct LanguageServer {
    std::unique_ptr<LspServerProcess> process;
    // Its "initialize" answer did not turn changes down (a sync kind of None).
    bool takes_changes = true;
    std::map<std::string, ToldDocument> documents;  // every URI announced to it
    std::set<std::string> synced;                   // of those, synced since it was last told
  };

  Result<std::string> tsserver_command(std::string_view args, const BridgeContext& context);
  Result<std::string> lsp_command(std::string_view args, const BridgeContext& context);
  TsServerProcess* ensure_tsserver(const BridgeContext& context);
  // Announces `path` to the TypeScript server once, starting it when needed. The path is
  // recorded only once the message went to a running server, so a server started later
  // still hears of it.
  void announce_to_tsserver(const std::string& path, const BridgeContext& context, Deadline deadline);
  Result<LanguageServer*> start_server(const std::string& name, const Json& args, const BridgeContext& context);
  // Sends "textDocument/didChange" with the whole text and the next version for each synced
  // document whose text is not the one the server was last told; one that does not reach
  // the server is tried again before the next request.
  void send_changes(LanguageServer& server, const BridgeContext& context, Deadline deadline);
  void announce_document(LanguageServer& server, const Json& params, const BridgeContext& context, Deadline deadline);

  BridgeSettings settings_;
  std::unique_ptr<TsServerProcess> tsserver_;
  std::set<std::string> tsserver_open_files_;
  std::map<std::string, LanguageServer> lsp_servers_;
};

}  // namespace orbin::wasm::bridge
