#pragma once
// Language features asked of the loaded extensions, answered as the front end's JSON
// (json_shapes.hpp). Three kinds:
// - one named extension: its failure is the answer, as "{feature} call failed: {cause}";
// - first hit: the extensions in table order until one answers usefully;
// - merging: every extension once, their elements concatenated extension by extension; an
//   answer of more than kMaxMergedElements, or whose text passes kMaxMergedBytes, is refused
//   with an error naming the cap.
// The fan-outs never fail on an extension's account: a failed extension is left out. How they
// ask, and what they do once their bound has passed, is wasm/fan_out.hpp's.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/json.hpp"
#include "core/json_read.hpp"
#include "core/result.hpp"
#include "extensions/diagnostics.hpp"
#include "wasm/runtime.hpp"
#include "wasm/world_types.hpp"

namespace orbin::wasm {

inline constexpr std::size_t kMaxMergedElements = 100'000;
// The text of a merged answer as the dispatcher writes it. Real merges take a few MiB at most
// (a thousand completion items with their documentation); this keeps a hostile one, and the
// copies the answer goes through on its way out, to a fraction of the machine.
inline constexpr std::size_t kMaxMergedBytes = std::size_t{64} << 20;

// Which extension to ask, about which document and position. Read from an object (unknown keys
// ignored, all six required) or from an array of the six values in this order.
struct WasmProviderParams {
  std::string extensionId;
  std::string uri;
  std::string languageId;
  std::uint32_t version = 0;
  std::uint32_t line = 0;
  std::uint32_t character = 0;

  static constexpr std::string_view record_name = "WasmProviderParams";
  static constexpr auto record_fields = std::make_tuple(
      json_read::field("extensionId", &WasmProviderParams::extensionId),
      json_read::field("uri", &WasmProviderParams::uri),
      json_read::field("languageId", &WasmProviderParams::languageId),
      json_read::field("version", &WasmProviderParams::version), json_read::field("line", &WasmProviderParams::line),
      json_read::field("character", &WasmProviderParams::character));
};

// ---- one named extension; "extension not loaded: {id}" when no extension has the id.
Result<Json> provide_completion(WasmExtensionRuntime& runtime, const WasmProviderParams& params);  // null or result
Result<Json> provide_hover(WasmExtensionRuntime& runtime, const WasmProviderParams& params);       // null or result
Result<Json> provide_definition(WasmExtensionRuntime& runtime, const WasmProviderParams& params);
Result<Json> provide_references(WasmExtensionRuntime& runtime, const WasmProviderParams& params);
Result<Json> provide_document_symbols(WasmExtensionRuntime& runtime, const WasmProviderParams& params);
Result<Json> provide_formatting(WasmExtensionRuntime& runtime, const WasmProviderParams& params, std::uint32_t tab_size,
                                bool insert_spaces);

// ---- first hit. What counts: a hover with contents, any rename edit (also an empty one), any
// signature help, any semantic tokens, a non-empty edit list. Null, or [] for the formattings,
// when nothing counts. Hover and formatting log a failed call; the others pass over it silently.
Json provide_hover_all(WasmExtensionRuntime& runtime, const TextDocument& document, const Position& position,
                       extensions::ExtensionDiagnosticsStore* diagnostics = nullptr);
Json provide_rename_all(WasmExtensionRuntime& runtime, const TextDocument& document, const Position& position,
                        const std::string& new_name, extensions::ExtensionDiagnosticsStore* diagnostics = nullptr);
Json provide_signature_help_all(WasmExtensionRuntime& runtime, const TextDocument& document, const Position& position,
                                extensions::ExtensionDiagnosticsStore* diagnostics = nullptr);
Json provide_semantic_tokens_all(WasmExtensionRuntime& runtime, const TextDocument& document,
                                 extensions::ExtensionDiagnosticsStore* diagnostics = nullptr);
Json provide_formatting_all(WasmExtensionRuntime& runtime, const TextDocument& document, std::uint32_t tab_size,
                            bool insert_spaces, extensions::ExtensionDiagnosticsStore* diagnostics = nullptr);
Json provide_range_formatting_all(WasmExtensionRuntime& runtime, const TextDocument& document, const Range& range,
                                  std::uint32_t tab_size, bool insert_spaces,
                                  extensions::ExtensionDiagnosticsStore* diagnostics = nullptr);

// ---- merging: arrays of element objects. Completion, definition and document symbols log a
// failed call; the others leave it out silently.
// Null when no item was gathered; else {items, isIncomplete} with the or of every list's flag.
Result<Json> provide_completion_all(WasmExtensionRuntime& runtime, const TextDocument& document,
                                    const Position& position,
                                    extensions::ExtensionDiagnosticsStore* diagnostics = nullptr);
Result<Json> provide_definition_all(WasmExtensionRuntime& runtime, const TextDocument& document,
                                    const Position& position,
                                    extensions::ExtensionDiagnosticsStore* diagnostics = nullptr);
Result<Json> provide_declaration_all(WasmExtensionRuntime& runtime, const TextDocument& document,
                                     const Position& position,
                                     extensions::ExtensionDiagnosticsStore* diagnostics = nullptr);
Result<Json> provide_type_definition_all(WasmExtensionRuntime& runtime, const TextDocument& document,
                                         const Position& position,
                                         extensions::ExtensionDiagnosticsStore* diagnostics = nullptr);
Result<Json> provide_implementation_all(WasmExtensionRuntime& runtime, const TextDocument& document,
                                        const Position& position,
                                        extensions::ExtensionDiagnosticsStore* diagnostics = nullptr);
Result<Json> provide_document_highlights_all(WasmExtensionRuntime& runtime, const TextDocument& document,
                                             const Position& position,
                                             extensions::ExtensionDiagnosticsStore* diagnostics = nullptr);
Result<Json> provide_document_symbols_all(WasmExtensionRuntime& runtime, const TextDocument& document,
                                          extensions::ExtensionDiagnosticsStore* diagnostics = nullptr);
Result<Json> provide_code_lenses_all(WasmExtensionRuntime& runtime, const TextDocument& document,
                                     extensions::ExtensionDiagnosticsStore* diagnostics = nullptr);
Result<Json> provide_document_links_all(WasmExtensionRuntime& runtime, const TextDocument& document,
                                        extensions::ExtensionDiagnosticsStore* diagnostics = nullptr);
Result<Json> provide_folding_ranges_all(WasmExtensionRuntime& runtime, const TextDocument& document,
                                        extensions::ExtensionDiagnosticsStore* diagnostics = nullptr);
Result<Json> provide_document_colors_all(WasmExtensionRuntime& runtime, const TextDocument& document,
                                         extensions::ExtensionDiagnosticsStore* diagnostics = nullptr);
// Every extension gets the whole list; the answers are flattened into one.
Result<Json> provide_selection_ranges_all(WasmExtensionRuntime& runtime, const TextDocument& document,
                                          const std::vector<Position>& positions,
                                          extensions::ExtensionDiagnosticsStore* diagnostics = nullptr);
// The diagnostics passed are always empty.
Result<Json> provide_code_actions_all(WasmExtensionRuntime& runtime, const TextDocument& document, const Range& range,
                                      extensions::ExtensionDiagnosticsStore* diagnostics = nullptr);
Result<Json> provide_inlay_hints_all(WasmExtensionRuntime& runtime, const TextDocument& document, const Range& range,
                                     extensions::ExtensionDiagnosticsStore* diagnostics = nullptr);
Result<Json> provide_workspace_symbols_all(WasmExtensionRuntime& runtime, const std::string& query,
                                           extensions::ExtensionDiagnosticsStore* diagnostics = nullptr);
// Every extension runs the command, whatever it declared; one {extensionId, result} per ok
// answer, and {error, extensionId} for each one not asked (wasm/fan_out.hpp). An error answer and a failed call are
// logged and left out.
Result<Json> execute_command_all(WasmExtensionRuntime& runtime, const std::string& command_id, const std::string& args,
                                 extensions::ExtensionDiagnosticsStore* diagnostics = nullptr);

}  // namespace orbin::wasm
