#pragma once
// The editor's documents and workspace folders as the runtime mirrors them into every loaded
// extension, and the editor's notifications forwarded to every extension. Each holds the
// runtime's lock for its whole run; the extensions are visited one after another in the
// table's order.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "wasm/runtime.hpp"
#include "wasm/world_types.hpp"

namespace orbin::wasm {

// The document argument of every notification and provider call, exactly as the editor sent
// its parts; the mirror is not consulted.
TextDocument make_text_document(std::string uri, std::string language_id, std::uint32_t version);

// Stores the text under the URI (as sent: no case folding or decoding) in the runtime and in
// every loaded extension. A path an extension's TypeScript server was told about is announced
// to it again with the new text, and a language server told of the URI is sent a changed text
// before its next request; no other server hears of it and none is started.
void sync_document(WasmExtensionRuntime& runtime, const std::string& uri, const std::string& language_id,
                   const std::string& text);
// Forgets the URI everywhere; no server is told, and a URI never synced is no error.
void close_document(WasmExtensionRuntime& runtime, const std::string& uri);
// Replaces the folder list everywhere, order and repeats kept. No export is called.
void sync_workspace_folders(WasmExtensionRuntime& runtime, const std::vector<std::string>& folders);

// Each calls its export on every loaded extension. What a call answers, a trap included, is
// dropped: one extension's failure neither stops the others nor reaches the editor.
void notify_document_opened(WasmExtensionRuntime& runtime, const TextDocument& document);
void notify_document_closed(WasmExtensionRuntime& runtime, const TextDocument& document);
// The editor sends no changes, so the list passed is always empty.
void notify_document_changed(WasmExtensionRuntime& runtime, const TextDocument& document);
void notify_document_saved(WasmExtensionRuntime& runtime, const TextDocument& document, std::uint32_t reason);
void notify_configuration_changed(WasmExtensionRuntime& runtime, const std::string& section);
// Sets each extension's active editor first, so its host functions read the new one; its
// language is that of the extension's copy of the document, none when it holds no copy.
void notify_active_editor_changed(WasmExtensionRuntime& runtime, const std::optional<std::string>& uri);

}  // namespace orbin::wasm
