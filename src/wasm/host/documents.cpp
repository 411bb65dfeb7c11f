// The extension's copy of the editor's documents, and saving them to disk through the sandbox.
#include <algorithm>

#include "platform/random.hpp"
#include "wasm/host/state.hpp"

namespace orbin::wasm {
namespace {

constexpr std::string_view kUntitledScheme = "untitled://";

}  // namespace

// The text is read only to find out that the file can be opened and read; it is dropped again and
// the document tables stay as they were. Success hands back the caller's own URI, unchanged.
WitResult<std::string> WasmHostState::open_text_document(std::string uri) {
  auto located = sandboxed(uri);
  if (!located) return tl::unexpected(located.error());
  if (auto text = read_text(*located); !text) return text;
  return uri;
}

// Untitled documents are held in memory only, so their number and size are capped.
WitResult<std::string> WasmHostState::open_text_document_with_content(std::string content, std::string language_id) {
  // The prefix begins with kUntitledScheme, which get_document_is_untitled tests for.
  std::string uri = "untitled:///" + platform::uuid_v4();
  if (auto kept = untitled_documents.put(uri, {std::move(content), std::move(language_id)}); !kept)
    return tl::unexpected(std::move(kept.error()));
  return uri;
}

// Untitled documents are looked up first. For an editor document, a language set through
// change_document_language wins over the one stored with its text.
std::optional<bridge::DocumentView> WasmHostState::document(const std::string& uri) const {
  if (const WasmDocument* untitled = untitled_documents.find(uri))
    return bridge::DocumentView{untitled->text, untitled->language_id};
  auto found = documents.find(uri);
  if (found == documents.end()) return std::nullopt;
  const std::string* language = document_languages.find(uri);
  return bridge::DocumentView{found->second.text, language ? *language : found->second.language_id};
}

void WasmHostState::document_closed(const std::string& uri) {
  // The language override goes with the text, so a document opened again under this URI starts
  // with the editor's language.
  documents.erase(uri);
  document_languages.erase(uri);
}

WitResult<bool> WasmHostState::save_text_document(std::string uri) {
  auto found = document(uri);
  // An unknown URI answers false; a path the sandbox refuses or a failed write is an error.
  if (!found) return false;
  auto located = sandboxed(uri);
  if (!located) return tl::unexpected(located.error());
  if (auto written = write_bytes(*located, found->text); !written) return tl::unexpected(written.error());
  return true;
}

WitResult<bool> WasmHostState::save_all_text_documents() {
  for (auto& uri : get_all_open_document_uris()) {
    // This tests for an error, not for the bool inside. The first failure ends the loop, and
    // documents written before it stay written.
    if (auto saved = save_text_document(std::move(uri)); !saved) return saved;
  }
  return true;
}

std::optional<std::string> WasmHostState::get_document_text(std::string uri) {
  auto found = document(uri);
  if (!found) return std::nullopt;
  return std::string(found->text);
}

std::optional<std::string> WasmHostState::get_document_language(std::string uri) {
  auto found = document(uri);
  if (!found) return std::nullopt;
  return std::string(found->language_id);
}

std::optional<std::uint32_t> WasmHostState::get_document_version(std::string uri) {
  // No version is mirrored: every known document is at its first.
  if (!document(uri)) return std::nullopt;
  return 1;
}

std::optional<std::uint32_t> WasmHostState::get_document_line_count(std::string uri) {
  auto found = document(uri);
  if (!found) return std::nullopt;
  std::string_view text = found->text;
  auto feeds = static_cast<std::uint32_t>(std::count(text.begin(), text.end(), '\n'));
  // A last line without a line feed still counts: "a\nb" has 1 feed and gives 2, "a\nb\n" has 2
  // feeds and gives 2, and empty text gives 0.
  return feeds + (!text.empty() && text.back() != '\n' ? 1 : 0);
}

bool WasmHostState::get_document_is_dirty(std::string) { return false; }

// The prefix alone decides, without a lookup, so a URI that no table holds can also answer true.
bool WasmHostState::get_document_is_untitled(std::string uri) { return uri.starts_with(kUntitledScheme); }

// The editor's and the untitled ones together, in the order of their URIs.
std::vector<std::string> WasmHostState::get_all_open_document_uris() {
  std::vector<std::string> uris;
  uris.reserve(documents.size() + untitled_documents.size());
  auto editor = documents.begin();
  auto untitled = untitled_documents.begin();
  while (editor != documents.end() || untitled != untitled_documents.end()) {
    bool from_editor =
        untitled == untitled_documents.end() || (editor != documents.end() && editor->first < untitled->first);
    uris.push_back(from_editor ? (editor++)->first : (untitled++)->first);
  }
  return uris;
}

WitResult<void> WasmHostState::change_document_language(std::string uri, std::string language_id) {
  if (untitled_documents.contains(uri)) {
    // Swapping twice restores the former language, so the same function can serve for both
    // arguments of the call below.
    auto swap_language = [&](WasmDocument& document) { std::swap(document.language_id, language_id); };
    return untitled_documents.change(uri, swap_language, swap_language, "document languages");
  }
  // An unknown document is not an error: the call succeeds and keeps nothing.
  if (!documents.contains(uri)) return {};
  // The override lives beside the editor's entry, until document_synced or document_closed erases
  // it.
  return document_languages.put(std::move(uri), std::move(language_id));
}

}  // namespace orbin::wasm
