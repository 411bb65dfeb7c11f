// The extension's copy of the editor's documents, and saving them to disk through the sandbox.
#include <algorithm>

#include "platform/random.hpp"
#include "wasm/host/state.hpp"

namespace orbin::wasm {
namespace {

constexpr std::string_view kUntitledScheme = "untitled://";

}  // namespace

WitResult<std::string> WasmHostState::open_text_document(std::string uri) {
  auto located = sandboxed(uri);
  if (!located) return tl::unexpected(located.error());
  if (auto text = read_text(*located); !text) return text;
  return uri;
}

// Untitled documents are held in memory only, so their number and text are capped.
WitResult<std::string> WasmHostState::open_text_document_with_content(std::string content, std::string language_id) {
  std::size_t count = 0;
  std::size_t bytes = content.size();
  // Their URIs sort together.
  for (auto it = documents.lower_bound("untitled:"); it != documents.end() && it->first.starts_with("untitled:");
       ++it) {
    ++count;
    bytes += it->second.text.size();
  }
  if (count >= settings_.caps.entries || bytes > settings_.caps.untitled_bytes) {
    refused("untitled documents",
            count >= settings_.caps.entries ? settings_.caps.entries : settings_.caps.untitled_bytes);
    return refusal("untitled documents");
  }
  std::string uri = "untitled:///" + platform::uuid_v4();
  WasmDocument document{std::move(content), std::move(language_id)};
  std::size_t needed = documents_footprint() + node_bytes(uri, document);
  if (!reshare_or_refuse(documents_shared_, needed, "untitled documents")) return shared_refusal("untitled documents");
  documents_shared_ = needed;
  documents.emplace(uri, std::move(document));
  return uri;
}

// Counted afresh each time, since the editor's mirror adds and removes documents between calls.
std::size_t WasmHostState::documents_footprint() const {
  std::size_t bytes = 0;
  for (const auto& [uri, document] : documents)
    bytes += uri.starts_with(kUntitledScheme) ? node_bytes(uri, document) : document.language_id.size();
  return bytes;
}

WitResult<bool> WasmHostState::save_text_document(std::string uri) {
  auto found = documents.find(uri);
  if (found == documents.end()) return false;
  auto located = sandboxed(uri);
  if (!located) return tl::unexpected(located.error());
  if (auto written = write_bytes(*located, found->second.text); !written) return tl::unexpected(written.error());
  return true;
}

WitResult<bool> WasmHostState::save_all_text_documents() {
  for (auto& uri : get_all_open_document_uris()) {
    if (auto saved = save_text_document(std::move(uri)); !saved) return saved;
  }
  return true;
}

std::optional<std::string> WasmHostState::get_document_text(std::string uri) {
  auto found = documents.find(uri);
  if (found == documents.end()) return std::nullopt;
  return found->second.text;
}

std::optional<std::string> WasmHostState::get_document_language(std::string uri) {
  auto found = documents.find(uri);
  if (found == documents.end()) return std::nullopt;
  return found->second.language_id;
}

std::optional<std::uint32_t> WasmHostState::get_document_version(std::string uri) {
  // No version is mirrored: every known document is at its first.
  if (!documents.contains(uri)) return std::nullopt;
  return 1;
}

std::optional<std::uint32_t> WasmHostState::get_document_line_count(std::string uri) {
  auto found = documents.find(uri);
  if (found == documents.end()) return std::nullopt;
  const std::string& text = found->second.text;
  auto feeds = static_cast<std::uint32_t>(std::count(text.begin(), text.end(), '\n'));
  return feeds + (!text.empty() && text.back() != '\n' ? 1 : 0);
}

bool WasmHostState::get_document_is_dirty(std::string) { return false; }

bool WasmHostState::get_document_is_untitled(std::string uri) { return uri.starts_with(kUntitledScheme); }

std::vector<std::string> WasmHostState::get_all_open_document_uris() {
  std::vector<std::string> uris;
  uris.reserve(documents.size());
  for (const auto& [uri, document] : documents) uris.push_back(uri);
  return uris;
}

WitResult<void> WasmHostState::change_document_language(std::string uri, std::string language_id) {
  auto found = documents.find(uri);
  if (found == documents.end()) return {};
  std::size_t needed = documents_footprint() - found->second.language_id.size() + language_id.size();
  if (!reshare_or_refuse(documents_shared_, needed, "document languages")) return shared_refusal("document languages");
  documents_shared_ = needed;
  found->second.language_id = std::move(language_id);
  return {};
}

}  // namespace orbin::wasm
