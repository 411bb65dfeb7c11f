/*
 * Keeps the runtime's record of open documents and folders, and each extension's own copy of it,
 * in step with the editor, and passes editor events to the guests. The two jobs are separate: the
 * sync functions and close_document change host-side state without calling an export, while the
 * notify functions call exports and, apart from the active editor, change no mirrored state. A
 * notification carries a document's URI, language and version but no text, so the text a host can
 * supply during it is whatever the last sync stored.
 */
#include "wasm/mirror.hpp"

#include <utility>

namespace orbin::wasm {
namespace {

// Runs `call(extension)` on every loaded extension in table order, dropping each outcome:
// notifications have no answer, and a failed one must not keep the others from hearing.
template <class Call>
void notify_each(WasmExtensionRuntime& runtime, Call call) {
  // The lock spans all the guest calls, so the table cannot change under the loop, and a slow
  // extension delays those after it as well as other users of the lock.
  runtime.locked([&](WasmExtensionRuntime::Tables& tables) {
    for (auto& [id, extension] : tables.extensions) (void)call(extension);
  });
}

}  // namespace

TextDocument make_text_document(std::string uri, std::string language_id, std::uint32_t version) {
  return TextDocument{std::move(uri), std::move(language_id), version};
}

void sync_document(WasmExtensionRuntime& runtime, const std::string& uri, const std::string& language_id,
                   const std::string& text) {
  runtime.locked([&](WasmExtensionRuntime::Tables& tables) {
    // Built once and copied into the runtime's table and then into each extension's, so they all
    // hold the same text and language.
    const WasmDocument document{text, language_id};
    tables.documents.insert_or_assign(uri, document);
    for (auto& [id, extension] : tables.extensions) {
      // Stored first, so that the servers hear the new text.
      extension.host->documents.insert_or_assign(uri, document);
      extension.host->document_synced(uri);
    }
  });
}

void close_document(WasmExtensionRuntime& runtime, const std::string& uri) {
  runtime.locked([&](WasmExtensionRuntime::Tables& tables) {
    // Erasing an unknown URI does nothing, and the extensions are still told, so each host drops
    // its own state whether or not the runtime had an entry.
    tables.documents.erase(uri);
    for (auto& [id, extension] : tables.extensions) extension.host->document_closed(uri);
  });
}

void sync_workspace_folders(WasmExtensionRuntime& runtime, const std::vector<std::string>& folders) {
  runtime.locked([&](WasmExtensionRuntime::Tables& tables) {
    tables.workspace_folders = folders;
    for (auto& [id, extension] : tables.extensions) extension.host->workspace_folders = folders;
  });
}

void notify_document_opened(WasmExtensionRuntime& runtime, const TextDocument& document) {
  notify_each(runtime, [&](const LoadedWasmExtension& extension) {
    return call_on_document_opened(extension.bindings, extension.context(), document);
  });
}

void notify_document_closed(WasmExtensionRuntime& runtime, const TextDocument& document) {
  notify_each(runtime, [&](const LoadedWasmExtension& extension) {
    return call_on_document_closed(extension.bindings, extension.context(), document);
  });
}

void notify_document_changed(WasmExtensionRuntime& runtime, const TextDocument& document) {
  notify_each(runtime, [&](const LoadedWasmExtension& extension) {
    return call_on_document_changed(extension.bindings, extension.context(), document, {});
  });
}

void notify_document_saved(WasmExtensionRuntime& runtime, const TextDocument& document, std::uint32_t reason) {
  notify_each(runtime, [&](const LoadedWasmExtension& extension) {
    return call_on_document_saved(extension.bindings, extension.context(), document, reason);
  });
}

void notify_configuration_changed(WasmExtensionRuntime& runtime, const std::string& section) {
  notify_each(runtime, [&](const LoadedWasmExtension& extension) {
    return call_on_configuration_changed(extension.bindings, extension.context(), section);
  });
}

void notify_active_editor_changed(WasmExtensionRuntime& runtime, const std::optional<std::string>& uri) {
  notify_each(runtime, [&](LoadedWasmExtension& extension) {
    WasmHostState& host = *extension.host;
    // Both fields are set inside the visit, just before this extension's call. While an earlier
    // extension runs, the later ones still hold the previous editor. Without a URI the language is
    // cleared too, so none is left over from the last document.
    host.active_editor_uri = uri;
    // The editor sends no language with the event: the extension's own copy of the document
    // gives it, when the document is mirrored there.
    host.active_editor_language_id = uri ? host.get_document_language(*uri) : std::nullopt;
    return call_on_active_editor_changed(extension.bindings, extension.context(), uri);
  });
}

}  // namespace orbin::wasm
