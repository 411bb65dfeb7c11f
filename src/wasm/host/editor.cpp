// Editors and decorations: the active editor the runtime last named; everything else is a
// no-op or a log line, since no editor is reachable from here.
#include "core/log.hpp"
#include "wasm/host/state.hpp"

namespace orbin::wasm {

std::optional<std::string> WasmHostState::get_active_text_editor_uri() { return active_editor_uri; }

std::optional<std::string> WasmHostState::get_active_text_editor_language_id() { return active_editor_language_id; }

std::vector<std::string> WasmHostState::get_visible_text_editors() {
  if (!active_editor_uri) return {};
  return {*active_editor_uri};
}

std::optional<Range> WasmHostState::get_active_text_editor_selection() { return std::nullopt; }
std::vector<Range> WasmHostState::get_active_text_editor_selections() { return {}; }
std::vector<Range> WasmHostState::get_active_text_editor_visible_ranges() { return {}; }
std::optional<std::uint32_t> WasmHostState::get_active_text_editor_view_column() { return 1; }

WitResult<void> WasmHostState::set_text_editor_selection(std::string, Range) { return {}; }
WitResult<void> WasmHostState::set_text_editor_selections(std::string, std::vector<Range>) { return {}; }
WitResult<void> WasmHostState::reveal_range(std::string, Range, std::uint32_t) { return {}; }
WitResult<void> WasmHostState::close_active_editor() { return {}; }

WitResult<void> WasmHostState::insert_snippet(std::string uri, std::string snippet, std::optional<Range>) {
  log::info(log::kExtensionWasm, "[wasm-ext] insert_snippet in {}: {}", uri, snippet);
  return {};
}

void WasmHostState::show_text_document(std::string) {}

WitResult<void> WasmHostState::show_text_document_at(std::string uri, Range, bool) {
  log::info(log::kExtensionWasm, "[wasm-ext] show_text_document_at: {}", uri);
  return {};
}

WitResult<void> WasmHostState::diff_editor_open(std::string left_uri, std::string right_uri, std::string title) {
  log::info(log::kExtensionWasm, "[wasm-ext] diff_editor_open: {} vs {} ({})", left_uri, right_uri, title);
  return {};
}

// Past the cap, or past what the extension's share has room for, the oldest types go: the answer
// has no room for a refusal. A type that finds no room even alone is not kept.
std::uint64_t WasmHostState::create_decoration_type(DecorationRenderOptions options) {
  std::uint64_t handle = draw(next_decoration_type_handle);
  decoration_types.push({handle, std::move(options)});
  return handle;
}

WitResult<void> WasmHostState::set_decorations(std::string, std::uint64_t, std::vector<DecorationOptions>) {
  return {};
}

void WasmHostState::delete_decoration_type(std::uint64_t decoration_type) { decoration_types.erase(decoration_type); }

}  // namespace orbin::wasm
