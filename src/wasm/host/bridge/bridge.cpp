#include "wasm/host/bridge/bridge.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <span>
#include <utility>

#include "codecs/digest.hpp"
#include "core/log.hpp"
#include "extensions/manifest.hpp"
#include "platform/file_io.hpp"
#include "text/utf8.hpp"
#include "wasm/host/bridge/locate.hpp"

namespace orbin::wasm::bridge {
namespace {

constexpr std::size_t kFileReadLimit = std::size_t{1} << 30;
constexpr std::string_view kFileScheme = "file://";
constexpr std::string_view kLspTooLarge = "lsp: message too large";

std::string lsp_failed_to_start(std::string_view name) { return fmt::format("lsp: failed to start {}", name); }

// The argument text as a JSON object; anything else (too deeply nested to be written out
// again among them) reads as an object without fields.
Json parse_arguments(std::string_view text) {
  auto parsed = extensions::parse_strict_json(text);
  return parsed && parsed->is_object() ? std::move(*parsed) : Json::object();
}

// The first member named `key`, searched depth first through objects and arrays in document
// order: the server's requests nest the fields the bridge needs (a file in "scope.args",
// "openFiles[]"), and a key inside a string value is not a member.
const Json* first_named(const Json& value, std::string_view key) {
  if (value.is_object()) {
    for (auto member = value.begin(); member != value.end(); ++member) {
      if (member.key() == key) return &*member;
      if (const Json* found = first_named(*member, key)) return found;
    }
  } else if (value.is_array()) {
    for (const auto& item : value)
      if (const Json* found = first_named(item, key)) return found;
  }
  return nullptr;
}

// The first member named `key` when it holds a value of `type`. A first member of another kind
// reads as none, not as a reason to search on: the field is the first of its name or absent.
const Json* first_member(const Json& value, std::string_view key, Json::value_t type) {
  const Json* found = first_named(value, key);
  return found && found->type() == type ? found : nullptr;
}

const Json* first_object(const Json& value, std::string_view key) {
  return first_member(value, key, Json::value_t::object);
}

std::optional<std::string> first_string(const Json& value, std::string_view key) {
  const Json* found = first_member(value, key, Json::value_t::string);
  if (!found) return std::nullopt;
  return found->get<std::string>();
}

// The file's text as the extension's read-file reaches it: the sandbox, then an open beneath
// the workspace folder holding it. A file outside the folders (a link leading out included),
// one that cannot be read, one that is not a regular file (a FIFO or a device must not hold
// the runtime's lock) or is not UTF-8 gives the empty text.
std::string workspace_text(const std::string& path, const BridgeContext& context) {
  auto located = context.roots.locate(path, context.workspace_folders);
  if (!located) return {};
  auto file = located->open(O_RDONLY | platform::kOpenWithoutBlocking);
  if (!file || !platform::require_regular_file(file->get())) return {};
  auto text = platform::read_fd_text(file->get(), kFileReadLimit);
  if (!text || !utf8::is_valid(*text)) return {};
  return std::move(*text);
}

// The text a language server is given for `uri`: the mirrored document, else the workspace
// file its path names.
std::string document_text(const std::string& uri, const BridgeContext& context) {
  if (auto mirrored = context.document(uri)) return std::string(mirrored->text);
  return workspace_text(std::string(strip_file_scheme(uri)), context);
}

Bytes text_digest(std::string_view text) {
  Digest digest(Digest::Kind::Sha256);
  digest.update(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  return digest.finish();
}

// Whether a server takes changes by its "initialize" answer, read as the protocol reads it:
// "textDocumentSync" is the sync kind itself, or options whose "change" is the kind and which
// mean None (0) without one. Only None turns changes down; whole texts suit every other kind. A
// server that names no "textDocumentSync" at all was announced its documents like every other,
// so it is kept current like every other.
bool takes_changes(std::string_view initialize_answer) {
  static const Json::json_pointer kSync("/result/capabilities/textDocumentSync");
  auto answer = parse_json(initialize_answer);
  if (!answer || !answer->contains(kSync)) return true;
  const Json& sync = answer->at(kSync);
  if (sync.is_object() && !sync.contains("change")) return false;
  const Json& kind = sync.is_object() ? sync.at("change") : sync;
  return !(kind.is_number() && kind == 0);
}

std::vector<std::string> string_list(const Json& object, std::string_view key) {
  std::vector<std::string> out;
  auto found = object.find(key);
  if (found == object.end() || !found->is_array()) return out;
  for (const auto& item : *found)
    if (item.is_string()) out.push_back(item.get<std::string>());
  return out;
}

Json initialize_params(std::string_view root_uri) {
  return Json{
      {"processId", ::getpid()},
      {"rootUri", root_uri},
      {"capabilities",
       {{"textDocument",
         {{"completion", {{"completionItem", {{"snippetSupport", true}}}}},
          {"hover", {{"contentFormat", Json::array({"markdown", "plaintext"})}}},
          {"signatureHelp", {{"signatureInformation", {{"parameterInformation", {{"labelOffsetSupport", true}}}}}}}}},
        {"workspace", {{"workspaceFolders", true}}}}}};
}

}  // namespace

std::string_view language_id_for_path(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 18> kBySuffix{{
      {".rs", "rust"},
      {".go", "go"},
      {".py", "python"},
      {".c", "c"},
      {".h", "c"},
      {".cpp", "cpp"},
      {".cc", "cpp"},
      {".css", "css"},
      {".scss", "scss"},
      {".less", "less"},
      {".html", "html"},
      {".htm", "html"},
      {".json", "json"},
      {".jsonc", "jsonc"},
      {".ts", "typescript"},
      {".tsx", "typescript"},
      {".js", "javascript"},
      {".jsx", "javascript"},
  }};
  for (const auto& [suffix, id] : kBySuffix)
    if (path.ends_with(suffix)) return id;
  return "plaintext";
}

Bridge::Bridge(BridgeSettings settings) : settings_(std::move(settings)) {}

Bridge::~Bridge() { end_servers(); }

void Bridge::end_servers() {
  lsp_servers_.clear();
  tsserver_.reset();
  tsserver_open_files_.clear();
}

std::optional<pid_t> Bridge::tsserver_pid() const {
  if (!tsserver_) return std::nullopt;
  return tsserver_->pid();
}

std::optional<pid_t> Bridge::server_pid(const std::string& name) const {
  auto found = lsp_servers_.find(name);
  if (found == lsp_servers_.end()) return std::nullopt;
  return found->second.process->pid();
}

Result<std::string> Bridge::execute_command(std::string_view id, std::string_view args, const BridgeContext& context) {
  if (id == kTsserverCommand) return tsserver_command(args, context);
  if (id == kLspCommand) return lsp_command(args, context);
  return fail(fmt::format("command not implemented: {}", id));
}

// ---- TypeScript server ----------------------------------------------------------------------

Result<std::string> Bridge::tsserver_command(std::string_view args, const BridgeContext& context) {
  Json parsed = parse_arguments(args);
  auto command = first_string(parsed, "command");
  if (!command) return fail("tsserver: missing command field");
  const Json* arguments = first_object(parsed, "arguments");
  if (!arguments) return fail("tsserver: missing arguments field");
  auto file = first_string(*arguments, "file");
  if (!file) return fail("tsserver: missing arguments.file");
  // One deadline covers the file's announcement and the request.
  Deadline deadline = Clock::now() + settings_.timeouts.tsserver;
  announce_to_tsserver(*file, context, deadline);
  TsServerProcess* server = ensure_tsserver(context);
  if (!server) return fail("tsserver not available");
  auto response = server->request(*command, *arguments, deadline);
  if (server->overflowed()) {
    // Its output can no longer be followed: the next request starts a new one.
    tsserver_.reset();
    tsserver_open_files_.clear();
  }
  return response;
}

TsServerProcess* Bridge::ensure_tsserver(const BridgeContext& context) {
  if (tsserver_) return tsserver_.get();
  if (auto script = locate_tsserver(context.workspace_folders, settings_)) {
    std::string runtime = tsserver_runtime(settings_);
    auto child = ServerChild::start(runtime, {*script}, settings_.environment);
    if (child) {
      log::info(log::kExtensionWasm, "[tsserver] spawned (pid={}) via {} {}", (*child)->pid(), runtime, *script);
      tsserver_ = std::make_unique<TsServerProcess>(std::move(*child));
      return tsserver_.get();
    }
    log::error(log::kExtensionWasm, "[tsserver] spawn failed: {}", child.error());
  }
  log::warn(log::kExtensionWasm, "[tsserver] failed to spawn \u2014 TypeScript features unavailable");
  return nullptr;
}

void Bridge::announce_to_tsserver(const std::string& path, const BridgeContext& context, Deadline deadline) {
  if (tsserver_open_files_.contains(path)) return;
  std::string key = path.starts_with('/') ? std::string(kFileScheme) + path : path;
  std::string content;
  std::string_view kind;
  if (auto document = context.document(key)) {
    content = document->text;
    kind = document->language_id.find("react") != std::string_view::npos ? "4" : "3";
  } else {
    content = workspace_text(path, context);
    kind = path.ends_with(".tsx") || path.ends_with(".jsx") ? "4" : "3";
  }
  TsServerProcess* server = ensure_tsserver(context);
  if (server && server->open(path, content, kind, deadline)) tsserver_open_files_.insert(path);
}

void Bridge::document_synced(const std::string& uri, const BridgeContext& context) {
  reannounce_to_tsserver(std::string(strip_file_scheme(uri)), context);
  for (auto& [name, server] : lsp_servers_)
    if (server.takes_changes && server.documents.contains(uri)) server.synced.insert(uri);
}

void Bridge::reannounce_to_tsserver(const std::string& path, const BridgeContext& context) {
  if (tsserver_open_files_.erase(path) == 0) return;
  announce_to_tsserver(path, context, Clock::now() + settings_.timeouts.tsserver);
}

// ---- language servers -----------------------------------------------------------------------

Result<std::string> Bridge::lsp_command(std::string_view args, const BridgeContext& context) {
  Json parsed = parse_arguments(args);
  auto name = first_string(parsed, "server");
  if (!name) return fail("lsp: missing server");
  auto method = first_string(parsed, "method");
  if (!method) return fail("lsp: missing method");
  const Json* given = first_object(parsed, "params");
  Json params = given ? *given : Json::object();

  LanguageServer* server;
  if (auto found = lsp_servers_.find(*name); found != lsp_servers_.end()) {
    server = &found->second;
  } else {
    auto started = start_server(*name, parsed, context);
    if (!started) return fail(started.error());
    server = *started;
  }
  // One deadline covers what the server is told of the documents and the request.
  Deadline deadline = Clock::now() + settings_.timeouts.lsp;
  send_changes(*server, context, deadline);
  announce_document(*server, params, context, deadline);
  auto response = server->process->request(*method, params, deadline);
  if (server->process->overflowed()) {
    // Its output can no longer be followed: the next request starts a new one.
    lsp_servers_.erase(*name);
    return fail(std::string(kLspTooLarge));
  }
  if (!response) return fail(fmt::format("lsp: no response for {}", *method));
  return std::move(*response);
}

Result<Bridge::LanguageServer*> Bridge::start_server(const std::string& name, const Json& args,
                                                     const BridgeContext& context) {
  // The program and its arguments come from the top level only: a member nested in the params
  // never picks what is started.
  std::string program = extensions::string_member(args, "cmd").value_or(name);
  std::vector<std::string> arguments = rebase_arguments(string_list(args, "args"), settings_);
  std::string root_uri =
      std::string(kFileScheme) + (context.workspace_folders.empty() ? "/tmp" : context.workspace_folders.front());
  auto executable = locate_server(program, settings_);
  if (!executable) return fail(fmt::format("lsp: {} binary not found", program));
  auto child = ServerChild::start(*executable, std::move(arguments), settings_.environment);
  if (!child) {
    log::error(log::kExtensionWasm, "[lsp:{}] spawn failed: {}", name, child.error());
    return fail(lsp_failed_to_start(name));
  }
  auto server = std::make_unique<LspServerProcess>(name, std::move(*child));
  Deadline deadline = Clock::now() + settings_.timeouts.lsp;
  auto response = server->request("initialize", initialize_params(root_uri), deadline);
  if (server->overflowed()) return fail(std::string(kLspTooLarge));
  if (!response) return fail(lsp_failed_to_start(name));
  log::info(log::kExtensionWasm, "[lsp:{}] initialized: {}b response", name, response->size());
  server->notify("initialized", Json::object(), deadline);
  LanguageServer& held = lsp_servers_[name] = LanguageServer{};
  held.process = std::move(server);
  held.takes_changes = takes_changes(*response);
  return &held;
}

void Bridge::send_changes(LanguageServer& server, const BridgeContext& context, Deadline deadline) {
  for (auto uri = server.synced.begin(); uri != server.synced.end();) {
    ToldDocument& told = server.documents.at(*uri);
    std::string text = document_text(*uri, context);
    Bytes digest = text_digest(text);
    if (digest != told.digest) {
      Json change{{"textDocument", {{"uri", *uri}, {"version", told.version + 1}}},
                  {"contentChanges", Json::array({Json{{"text", std::move(text)}}})}};
      if (!server.process->notify("textDocument/didChange", change, deadline)) {
        ++uri;
        continue;
      }
      ++told.version;
      told.digest = std::move(digest);
    }
    uri = server.synced.erase(uri);
  }
}

void Bridge::announce_document(LanguageServer& server, const Json& params, const BridgeContext& context,
                               Deadline deadline) {
  const Json* document = first_object(params, "textDocument");
  if (!document) return;
  auto uri = first_string(*document, "uri");
  if (!uri || server.documents.contains(*uri)) return;
  std::string text = document_text(*uri, context);
  Bytes digest = text_digest(text);
  std::string language =
      first_string(*document, "languageId").value_or(std::string(language_id_for_path(strip_file_scheme(*uri))));
  Json announce{{"textDocument", {{"uri", *uri}, {"languageId", language}, {"version", 1}, {"text", std::move(text)}}}};
  if (server.process->notify("textDocument/didOpen", announce, deadline))
    server.documents.emplace(*uri, ToldDocument{1, std::move(digest)});
}

}  // namespace orbin::wasm::bridge
