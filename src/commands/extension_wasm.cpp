/*
 * Registers the commands that load WebAssembly extensions and pass editor events and language
 * requests on to them. Registration puts the runtime into the managed state, and the handlers
 * receive it from there by reference. Language requests come in two shapes: those with a params
 * record go to one named extension, while those ending in _all ask every extension and also pass
 * on the diagnostics store. That store is put under management by the diagnostics commands'
 * registration, so the _all commands depend on that one as well. Small helpers build the handlers
 * of features that share a parameter list; the others spell theirs out.
 */
#include "commands/extension_wasm.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "extensions/diagnostics.hpp"
#include "text/path_syntax.hpp"
#include "wasm/mirror.hpp"
#include "wasm/providers.hpp"

namespace orbin {
namespace {

// The manifest of a component named by its file: the folder is the path without its last
// component ("." when nothing is left of an empty path or a root, "" for a bare name, which
// the system then finds from the current folder), the binary its last component.
extensions::ExtensionManifest manifest_for_file(const std::string& id, const std::string& wasm_path) {
  // Splits by the rules of the system the program runs on. With POSIX paths, "/ext/foo/main.wasm"
  // gives the folder "/ext/foo" and the binary "main.wasm", while a bare "main.wasm" gives an
  // empty folder and the same binary.
  const auto& syntax = paths::native_syntax();
  auto parts = syntax.components(wasm_path);
  // True for an empty path as well, because all_of over no components holds; that is how an empty
  // path ends up with the folder "." below.
  bool root_only = std::all_of(parts.begin(), parts.end(), [](const paths::Component& c) {
    return c.kind == paths::ComponentKind::Root || c.kind == paths::ComponentKind::Prefix;
  });
  extensions::ExtensionManifest manifest;
  // A component named by its file brings no manifest of its own, so the caller's id also serves as
  // name and display name, and the version is a fixed "0.0.0".
  manifest.id = id;
  manifest.name = id;
  manifest.display_name = id;
  manifest.version = "0.0.0";
  manifest.path = root_only ? "." : std::string(syntax.parent(wasm_path));
  manifest.kind = extensions::ExtensionKind::Wasm;
  manifest.wasm_binary = std::string(syntax.file_name(wasm_path));
  manifest.source = "user";
  return manifest;
}

using Runtime = WasmExtensionRuntime;
// The records that hear of the extensions a fan-out did not ask.
using Diagnostics = extensions::ExtensionDiagnosticsStore;
using Document = wasm::TextDocument;
using Position = wasm::Position;
using U32 = std::uint32_t;
using Positions = std::vector<std::pair<U32, U32>>;

// Shared so that the document record and the mirror commands read the same JSON keys.
constexpr auto kUri = arg<std::string>("uri");
constexpr auto kLanguageId = arg<std::string>("languageId");

// The document of every command about one: its three keys, read in this order.
struct DocumentParam {
  using value_type = Document;
  // Turns three JSON keys into the one Document a handler takes. Reading stops at the first key
  // that fails and passes its error on: if both uri and version are unreadable, the caller hears
  // about uri. The record is built only once all three are there.
  Result<Document> read(const ArgSource& src) const {
    auto uri = kUri.read(src);
    if (!uri) return fail(uri.error());
    auto language_id = kLanguageId.read(src);
    if (!language_id) return fail(language_id.error());
    auto version = arg<U32>("version").read(src);
    if (!version) return fail(version.error());
    return wasm::make_text_document(std::move(*uri), std::move(*language_id), *version);
  }
};
// It has no data members, so this one constant serves every command that takes a document.
constexpr DocumentParam kDocument{};

// A feature asked of every extension about a position: uri, languageId, version, line, character.
template <class Answer>
void at_position(CommandRegistry& r, std::string_view name,
                 Answer (*provide)(Runtime&, const Document&, const Position&, Diagnostics*)) {
  // The handler is kept in the command table after this function returns, so the function pointer
  // is captured by value. Answer is a template parameter because features may return different
  // types; each is converted to Json by the handler's declared return type.
  r.command(
      name,
      [provide](Runtime& runtime, Diagnostics& diagnostics, const Document& document, U32 line,
                U32 character) -> Result<Json> {
        return provide(runtime, document, Position{line, character}, &diagnostics);
      },
      state<Runtime>(), state<Diagnostics>(), kDocument, arg<U32>("line"), arg<U32>("character"));
}

// A feature asked of every extension about a whole document: uri, languageId, version.
template <class Answer>
void in_document(CommandRegistry& r, std::string_view name,
                 Answer (*provide)(Runtime&, const Document&, Diagnostics*)) {
  // Works as at_position does, for functions that need no position.
  r.command(
      name,
      [provide](Runtime& runtime, Diagnostics& diagnostics, const Document& document) -> Result<Json> {
        return provide(runtime, document, &diagnostics);
      },
      state<Runtime>(), state<Diagnostics>(), kDocument);
}

// A feature asked of every extension about a range: uri, languageId, version, startLine,
// startCharacter, endLine, endCharacter.
template <class Answer>
void over_range(CommandRegistry& r, std::string_view name,
                Answer (*provide)(Runtime&, const Document&, const wasm::Range&, Diagnostics*)) {
  r.command(
      name,
      [provide](Runtime& runtime, Diagnostics& diagnostics, const Document& document, U32 start_line,
                U32 start_character, U32 end_line, U32 end_character) -> Result<Json> {
        return provide(runtime, document, wasm::Range{{start_line, start_character}, {end_line, end_character}},
                       &diagnostics);
      },
      state<Runtime>(), state<Diagnostics>(), kDocument, arg<U32>("startLine"), arg<U32>("startCharacter"),
      arg<U32>("endLine"), arg<U32>("endCharacter"));
}

// One named extension asked with the provider record.
void with_params(CommandRegistry& r, std::string_view name,
                 Result<Json> (*provide)(Runtime&, const wasm::WasmProviderParams&)) {
  // The function already takes the runtime and the record in descriptor order and returns a
  // Result, so it is registered as the handler itself, and its error reaches the caller without a
  // wrapper.
  r.command(name, provide, state<Runtime>(), arg<wasm::WasmProviderParams>("params"));
}

// A notification about a document: uri, languageId, version.
void document_notification(CommandRegistry& r, std::string_view name, void (*notify)(Runtime&, const Document&)) {
  // The notify functions return nothing, so the wrapper answers Unit once the call has come back.
  r.command(
      name,
      [notify](Runtime& runtime, const Document& document) -> Result<Unit> {
        notify(runtime, document);
        return Unit{};
      },
      state<Runtime>(), kDocument);
}

// Commands that keep the extensions' view of the editor current. Of these, wasm_sync_document
// alone carries a document's text; the wasm_on_ commands only say what happened and to which
// document, section or editor.
void register_mirror_commands(CommandRegistry& r) {
  // No version is taken here; version numbers travel with the document notifications and the
  // language requests.
  r.command(
      "wasm_sync_document",
      [](Runtime& runtime, const std::string& uri, const std::string& language_id,
         const std::string& text) -> Result<Unit> {
        wasm::sync_document(runtime, uri, language_id, text);
        return Unit{};
      },
      state<Runtime>(), kUri, kLanguageId, arg<std::string>("text"));
  r.command(
      "wasm_close_document",
      [](Runtime& runtime, const std::string& uri) -> Result<Unit> {
        wasm::close_document(runtime, uri);
        return Unit{};
      },
      state<Runtime>(), kUri);
  r.command(
      "wasm_sync_workspace_folders",
      [](Runtime& runtime, const std::vector<std::string>& folders) -> Result<Unit> {
        wasm::sync_workspace_folders(runtime, folders);
        return Unit{};
      },
      state<Runtime>(), arg<std::vector<std::string>>("folders"));

  document_notification(r, "wasm_on_document_opened", wasm::notify_document_opened);
  document_notification(r, "wasm_on_document_closed", wasm::notify_document_closed);
  document_notification(r, "wasm_on_document_changed", wasm::notify_document_changed);
  // The reason is an extra number handed on as received, which is why this command cannot go
  // through document_notification.
  r.command(
      "wasm_on_document_saved",
      [](Runtime& runtime, const Document& document, U32 reason) -> Result<Unit> {
        wasm::notify_document_saved(runtime, document, reason);
        return Unit{};
      },
      state<Runtime>(), kDocument, arg<U32>("reason"));
  r.command(
      "wasm_on_configuration_changed",
      [](Runtime& runtime, const std::string& section) -> Result<Unit> {
        wasm::notify_configuration_changed(runtime, section);
        return Unit{};
      },
      state<Runtime>(), arg<std::string>("section"));
  // An absent uri reads as null: no active editor.
  r.command(
      "wasm_on_active_editor_changed",
      [](Runtime& runtime, const std::optional<std::string>& uri) -> Result<Unit> {
        wasm::notify_active_editor_changed(runtime, uri);
        return Unit{};
      },
      state<Runtime>(), arg<std::optional<std::string>>("uri"));
}

// Registers the language features, first those asked of one extension, then those asked of all. A
// feature whose parameter list matches a helper takes one line; the others have a handler of their
// own because they carry something more.
void register_provider_commands(CommandRegistry& r) {
  with_params(r, "wasm_provide_completion", wasm::provide_completion);
  with_params(r, "wasm_provide_hover", wasm::provide_hover);
  with_params(r, "wasm_provide_definition", wasm::provide_definition);
  with_params(r, "wasm_provide_references", wasm::provide_references);
  with_params(r, "wasm_provide_document_symbols", wasm::provide_document_symbols);
  // Formatting needs the indentation settings beside the record, so it bypasses with_params; the
  // function's parameters must stay in the order of these descriptors.
  r.command("wasm_provide_formatting", wasm::provide_formatting, state<Runtime>(),
            arg<wasm::WasmProviderParams>("params"), arg<U32>("tabSize"), arg<bool>("insertSpaces"));

  at_position(r, "wasm_provide_hover_all", wasm::provide_hover_all);
  at_position(r, "wasm_provide_signature_help_all", wasm::provide_signature_help_all);
  // The new name stands between the position and the diagnostics store in the function's
  // parameters, so its type does not fit at_position.
  r.command(
      "wasm_provide_rename_all",
      [](Runtime& runtime, Diagnostics& diagnostics, const Document& document, U32 line, U32 character,
         const std::string& new_name) -> Result<Json> {
        return wasm::provide_rename_all(runtime, document, Position{line, character}, new_name, &diagnostics);
      },
      state<Runtime>(), state<Diagnostics>(), kDocument, arg<U32>("line"), arg<U32>("character"),
      arg<std::string>("newName"));
  in_document(r, "wasm_provide_semantic_tokens_all", wasm::provide_semantic_tokens_all);
  // Concerns the whole document, as in_document does, but the tab size and the choice of spaces
  // come along as well.
  r.command(
      "wasm_provide_formatting_all",
      [](Runtime& runtime, Diagnostics& diagnostics, const Document& document, U32 tab_size,
         bool insert_spaces) -> Result<Json> {
        return wasm::provide_formatting_all(runtime, document, tab_size, insert_spaces, &diagnostics);
      },
      state<Runtime>(), state<Diagnostics>(), kDocument, arg<U32>("tabSize"), arg<bool>("insertSpaces"));
  r.command(
      "wasm_provide_range_formatting_all",
      [](Runtime& runtime, Diagnostics& diagnostics, const Document& document, U32 start_line, U32 start_character,
         U32 end_line, U32 end_character, U32 tab_size, bool insert_spaces) -> Result<Json> {
        // Combines the range of over_range with the indentation settings; as there, the two
        // positions are built from four numbers of one type, so their order matters.
        return wasm::provide_range_formatting_all(runtime, document,
                                                  wasm::Range{{start_line, start_character}, {end_line, end_character}},
                                                  tab_size, insert_spaces, &diagnostics);
      },
      state<Runtime>(), state<Diagnostics>(), kDocument, arg<U32>("startLine"), arg<U32>("startCharacter"),
      arg<U32>("endLine"), arg<U32>("endCharacter"), arg<U32>("tabSize"), arg<bool>("insertSpaces"));

  at_position(r, "wasm_provide_completion_all", wasm::provide_completion_all);
  at_position(r, "wasm_provide_definition_all", wasm::provide_definition_all);
  at_position(r, "wasm_provide_declaration_all", wasm::provide_declaration_all);
  at_position(r, "wasm_provide_type_definition_all", wasm::provide_type_definition_all);
  at_position(r, "wasm_provide_implementation_all", wasm::provide_implementation_all);
  at_position(r, "wasm_provide_document_highlights_all", wasm::provide_document_highlights_all);
  in_document(r, "wasm_provide_document_symbols_all", wasm::provide_document_symbols_all);
  in_document(r, "wasm_provide_code_lenses_all", wasm::provide_code_lenses_all);
  in_document(r, "wasm_provide_document_links_all", wasm::provide_document_links_all);
  in_document(r, "wasm_provide_folding_ranges_all", wasm::provide_folding_ranges_all);
  in_document(r, "wasm_provide_document_colors_all", wasm::provide_document_colors_all);
  // Each position is an array of exactly two numbers, line first.
  r.command(
      "wasm_provide_selection_ranges_all",
      [](Runtime& runtime, Diagnostics& diagnostics, const Document& document, const Positions& pairs) -> Result<Json> {
        std::vector<Position> positions;
        positions.reserve(pairs.size());
        for (const auto& [line, character] : pairs) positions.push_back(Position{line, character});
        return wasm::provide_selection_ranges_all(runtime, document, positions, &diagnostics);
      },
      state<Runtime>(), state<Diagnostics>(), kDocument, arg<Positions>("positions"));
  over_range(r, "wasm_provide_code_actions_all", wasm::provide_code_actions_all);
  over_range(r, "wasm_provide_inlay_hints_all", wasm::provide_inlay_hints_all);
  // Takes a query in place of a document, so neither kDocument nor the helpers apply.
  r.command(
      "wasm_provide_workspace_symbols_all",
      [](Runtime& runtime, Diagnostics& diagnostics, const std::string& query) -> Result<Json> {
        return wasm::provide_workspace_symbols_all(runtime, query, &diagnostics);
      },
      state<Runtime>(), state<Diagnostics>(), arg<std::string>("query"));
  // The arguments are a single string passed on without being parsed here; a client with
  // structured arguments has to put them into text first.
  r.command(
      "wasm_execute_command_all",
      [](Runtime& runtime, Diagnostics& diagnostics, const std::string& command_id, const std::string& args)
          -> Result<Json> { return wasm::execute_command_all(runtime, command_id, args, &diagnostics); },
      state<Runtime>(), state<Diagnostics>(), arg<std::string>("commandId"), arg<std::string>("args"));
}

}  // namespace

// Sets up the runtime and then registers loading, unloading and listing, followed by the mirror
// and provider groups. Every command registered from here takes the runtime as its state.
void register_extension_wasm_commands(CommandRegistry& r) {
  // The runtime comes from a factory, unlike the stores that are managed without one, and the text
  // describes a failure to create it.
  r.manage<WasmExtensionRuntime>([] { return WasmExtensionRuntime::create(); }, "failed to initialize WASM runtime");
  r.command(
      "wasm_load_extension",
      [](WasmExtensionRuntime& runtime, const std::string& id, const std::string& wasm_path) -> Result<Unit> {
        // The caller gives only an id and a file path, so a manifest is made up for the runtime to
        // load. A failure keeps the runtime's own error; on success the answer is a plain Unit.
        if (auto loaded = runtime.load_extension(manifest_for_file(id, wasm_path)); !loaded)
          return fail(loaded.error());
        return Unit{};
      },
      state<WasmExtensionRuntime>(), arg<std::string>("extensionId"), arg<std::string>("wasmPath"));
  r.command(
      "wasm_unload_extension",
      [](WasmExtensionRuntime& runtime, const std::string& id) -> Result<Unit> {
        runtime.unload_extension(id);
        return Unit{};
      },
      state<WasmExtensionRuntime>(), arg<std::string>("extensionId"));
  r.command(
      "wasm_list_extensions",
      [](WasmExtensionRuntime& runtime) -> Result<std::vector<std::string>> { return runtime.list_extensions(); },
      state<WasmExtensionRuntime>());
  // Registered as a member function, so what extension_metadata returns for the id is the
  // command's answer as it stands.
  r.command("wasm_get_extension_metadata", &WasmExtensionRuntime::extension_metadata, state<WasmExtensionRuntime>(),
            arg<std::string>("extensionId"));
  register_mirror_commands(r);
  register_provider_commands(r);
}

}  // namespace orbin
