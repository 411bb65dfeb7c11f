#include "wasm/providers.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "core/log.hpp"
#include "wasm/json_shapes.hpp"
#include "wasm/mirror.hpp"

namespace orbin::wasm {
namespace {

using Tables = WasmExtensionRuntime::Tables;

// ---- one named extension

// Calls `call(extension)` on the extension with `id` and converts its answer; a failed call
// answers "{feature} call failed: {cause}".
template <class Call, class Convert>
Result<Json> ask_one(WasmExtensionRuntime& runtime, const std::string& id, std::string_view feature, Call call,
                     Convert convert) {
  return runtime.locked([&](Tables& tables) -> Result<Json> {
    auto found = tables.extensions.find(id);
    if (found == tables.extensions.end()) return fail(fmt::format("extension not loaded: {}", id));
    auto answer = call(found->second);
    if (!answer) return fail(fmt::format("{} call failed: {}", feature, answer.error().message));
    return convert(*answer);
  });
}

TextDocument document_of(const WasmProviderParams& params) {
  return make_text_document(params.uri, params.languageId, params.version);
}

Position position_of(const WasmProviderParams& params) { return Position{params.line, params.character}; }

template <class T>
Json null_or(const std::optional<T>& answer, Json (*convert)(const T&)) {
  return answer ? convert(*answer) : Json(nullptr);
}

// ---- every extension

// Asks the loaded extensions in table order, under the lock: `failed(id, cause)` for a call
// that failed, `take(id, answer)` for one that answered, until `take` answers true.
template <class Call, class Failed, class Take>
void ask_in_order(WasmExtensionRuntime& runtime, Call call, Failed failed, Take take) {
  runtime.locked([&](Tables& tables) {
    for (auto& [id, extension] : tables.extensions) {
      auto answer = call(extension);
      if (!answer) {
        failed(id, answer.error().message);
        continue;
      }
      if (take(id, *answer)) return;
    }
  });
}

// What a failed call leaves behind: a warning naming the feature, or nothing.
auto warn_about(std::string_view feature) {
  return [feature](const std::string& id, const std::string& cause) {
    log::warn(log::kExtensionWasm, "WASM {} error from {}: {}", feature, id, cause);
  };
}
void silently(const std::string&, const std::string&) {}

// The first answer that `counts`, converted; `none` when no extension gave one.
template <class Call, class Failed, class Counts, class Convert>
Json first_hit(WasmExtensionRuntime& runtime, Call call, Failed failed, Counts counts, Convert convert, Json none) {
  Json result = std::move(none);
  ask_in_order(runtime, call, failed, [&](const std::string&, const auto& answer) {
    if (!counts(answer)) return false;
    result = convert(answer);
    return true;
  });
  return result;
}

template <class T>
bool is_some(const std::optional<T>& answer) {
  return answer.has_value();
}
bool has_edits(const std::vector<TextEdit>& edits) { return !edits.empty(); }
Json edits_json(const std::vector<TextEdit>& edits) { return json_array_of(edits); }

// A merged answer past kMaxMergedElements is refused: a cut one would look whole.
Error too_many(std::string_view feature) {
  return fail(fmt::format("{} results too large: more than {} items from the extensions", feature, kMaxMergedElements));
}

// Every element of every answer, extension by extension, each in its extension's order.
template <class Call, class Failed>
Result<Json> merge_lists(WasmExtensionRuntime& runtime, std::string_view feature, Call call, Failed failed) {
  Json gathered = Json::array();
  bool overflowed = false;
  ask_in_order(runtime, call, failed, [&](const std::string&, const auto& list) {
    overflowed = list.size() > kMaxMergedElements - gathered.size();
    if (overflowed) return true;
    for (const auto& element : list) gathered.push_back(json_of(element));
    return false;
  });
  if (overflowed) return too_many(feature);
  return gathered;
}

}  // namespace

// ---- one named extension

Result<Json> provide_completion(WasmExtensionRuntime& runtime, const WasmProviderParams& params) {
  return ask_one(
      runtime, params.extensionId, "completion",
      [&](const LoadedWasmExtension& e) {
        return call_provide_completion(e.bindings, e.context(), document_of(params), position_of(params));
      },
      [](const std::optional<CompletionList>& list) { return null_or<CompletionList>(list, completion_result_json); });
}

Result<Json> provide_hover(WasmExtensionRuntime& runtime, const WasmProviderParams& params) {
  return ask_one(
      runtime, params.extensionId, "hover",
      [&](const LoadedWasmExtension& e) {
        return call_provide_hover(e.bindings, e.context(), document_of(params), position_of(params));
      },
      [](const std::optional<Hover>& hover) { return null_or<Hover>(hover, hover_result_json); });
}

Result<Json> provide_definition(WasmExtensionRuntime& runtime, const WasmProviderParams& params) {
  return ask_one(
      runtime, params.extensionId, "definition",
      [&](const LoadedWasmExtension& e) {
        return call_provide_definition(e.bindings, e.context(), document_of(params), position_of(params));
      },
      json_array_of<Location>);
}

Result<Json> provide_references(WasmExtensionRuntime& runtime, const WasmProviderParams& params) {
  return ask_one(
      runtime, params.extensionId, "references",
      [&](const LoadedWasmExtension& e) {
        return call_provide_references(e.bindings, e.context(), document_of(params), position_of(params));
      },
      json_array_of<Location>);
}

Result<Json> provide_document_symbols(WasmExtensionRuntime& runtime, const WasmProviderParams& params) {
  return ask_one(
      runtime, params.extensionId, "document symbols",
      [&](const LoadedWasmExtension& e) {
        return call_provide_document_symbols(e.bindings, e.context(), document_of(params));
      },
      json_array_of<DocumentSymbol>);
}

Result<Json> provide_formatting(WasmExtensionRuntime& runtime, const WasmProviderParams& params, std::uint32_t tab_size,
                                bool insert_spaces) {
  return ask_one(
      runtime, params.extensionId, "formatting",
      [&](const LoadedWasmExtension& e) {
        return call_provide_formatting(e.bindings, e.context(), document_of(params), tab_size, insert_spaces);
      },
      edits_json);
}

// ---- first hit

Json provide_hover_all(WasmExtensionRuntime& runtime, const TextDocument& document, const Position& position) {
  return first_hit(
      runtime,
      [&](const LoadedWasmExtension& e) { return call_provide_hover(e.bindings, e.context(), document, position); },
      warn_about("hover"), [](const std::optional<Hover>& hover) { return hover && !hover->contents.empty(); },
      [](const std::optional<Hover>& hover) { return hover_result_json(*hover); }, nullptr);
}

Json provide_rename_all(WasmExtensionRuntime& runtime, const TextDocument& document, const Position& position,
                        const std::string& new_name) {
  return first_hit(
      runtime,
      [&](const LoadedWasmExtension& e) {
        return call_provide_rename(e.bindings, e.context(), document, position, new_name);
      },
      silently, is_some<WorkspaceEdit>, [](const std::optional<WorkspaceEdit>& edit) { return json_of(*edit); },
      nullptr);
}

Json provide_signature_help_all(WasmExtensionRuntime& runtime, const TextDocument& document, const Position& position) {
  return first_hit(
      runtime,
      [&](const LoadedWasmExtension& e) {
        return call_provide_signature_help(e.bindings, e.context(), document, position);
      },
      silently, is_some<SignatureHelp>, [](const std::optional<SignatureHelp>& help) { return json_of(*help); },
      nullptr);
}

Json provide_semantic_tokens_all(WasmExtensionRuntime& runtime, const TextDocument& document) {
  return first_hit(
      runtime,
      [&](const LoadedWasmExtension& e) { return call_provide_semantic_tokens(e.bindings, e.context(), document); },
      silently, is_some<SemanticTokens>, [](const std::optional<SemanticTokens>& tokens) { return json_of(*tokens); },
      nullptr);
}

Json provide_formatting_all(WasmExtensionRuntime& runtime, const TextDocument& document, std::uint32_t tab_size,
                            bool insert_spaces) {
  return first_hit(
      runtime,
      [&](const LoadedWasmExtension& e) {
        return call_provide_formatting(e.bindings, e.context(), document, tab_size, insert_spaces);
      },
      warn_about("formatting"), has_edits, edits_json, Json::array());
}

Json provide_range_formatting_all(WasmExtensionRuntime& runtime, const TextDocument& document, const Range& range,
                                  std::uint32_t tab_size, bool insert_spaces) {
  return first_hit(
      runtime,
      [&](const LoadedWasmExtension& e) {
        return call_provide_range_formatting(e.bindings, e.context(), document, range, tab_size, insert_spaces);
      },
      silently, has_edits, edits_json, Json::array());
}

// ---- merging

Result<Json> provide_completion_all(WasmExtensionRuntime& runtime, const TextDocument& document,
                                    const Position& position) {
  Json items = Json::array();
  bool is_incomplete = false;
  bool overflowed = false;
  ask_in_order(
      runtime,
      [&](const LoadedWasmExtension& e) {
        return call_provide_completion(e.bindings, e.context(), document, position);
      },
      warn_about("completion"),
      [&](const std::string&, const std::optional<CompletionList>& list) {
        if (!list) return false;
        overflowed = list->items.size() > kMaxMergedElements - items.size();
        if (overflowed) return true;
        // A list without items still says whether there is more to come.
        is_incomplete = is_incomplete || list->is_incomplete;
        for (const auto& item : list->items) items.push_back(merged_completion_item_json(item));
        return false;
      });
  if (overflowed) return too_many("completion");
  if (items.empty()) return nullptr;
  return completion_result_json(std::move(items), is_incomplete);
}

Result<Json> provide_definition_all(WasmExtensionRuntime& runtime, const TextDocument& document,
                                    const Position& position) {
  return merge_lists(
      runtime, "definition",
      [&](const LoadedWasmExtension& e) {
        return call_provide_definition(e.bindings, e.context(), document, position);
      },
      warn_about("definition"));
}

Result<Json> provide_declaration_all(WasmExtensionRuntime& runtime, const TextDocument& document,
                                     const Position& position) {
  return merge_lists(
      runtime, "declaration",
      [&](const LoadedWasmExtension& e) {
        return call_provide_declaration(e.bindings, e.context(), document, position);
      },
      silently);
}

Result<Json> provide_type_definition_all(WasmExtensionRuntime& runtime, const TextDocument& document,
                                         const Position& position) {
  return merge_lists(
      runtime, "type definition",
      [&](const LoadedWasmExtension& e) {
        return call_provide_type_definition(e.bindings, e.context(), document, position);
      },
      silently);
}

Result<Json> provide_implementation_all(WasmExtensionRuntime& runtime, const TextDocument& document,
                                        const Position& position) {
  return merge_lists(
      runtime, "implementation",
      [&](const LoadedWasmExtension& e) {
        return call_provide_implementation(e.bindings, e.context(), document, position);
      },
      silently);
}

Result<Json> provide_document_highlights_all(WasmExtensionRuntime& runtime, const TextDocument& document,
                                             const Position& position) {
  return merge_lists(
      runtime, "document highlights",
      [&](const LoadedWasmExtension& e) {
        return call_provide_document_highlights(e.bindings, e.context(), document, position);
      },
      silently);
}

Result<Json> provide_document_symbols_all(WasmExtensionRuntime& runtime, const TextDocument& document) {
  return merge_lists(
      runtime, "document symbols",
      [&](const LoadedWasmExtension& e) { return call_provide_document_symbols(e.bindings, e.context(), document); },
      warn_about("document symbols"));
}

Result<Json> provide_code_lenses_all(WasmExtensionRuntime& runtime, const TextDocument& document) {
  return merge_lists(
      runtime, "code lenses",
      [&](const LoadedWasmExtension& e) { return call_provide_code_lenses(e.bindings, e.context(), document); },
      silently);
}

Result<Json> provide_document_links_all(WasmExtensionRuntime& runtime, const TextDocument& document) {
  return merge_lists(
      runtime, "document links",
      [&](const LoadedWasmExtension& e) { return call_provide_document_links(e.bindings, e.context(), document); },
      silently);
}

Result<Json> provide_folding_ranges_all(WasmExtensionRuntime& runtime, const TextDocument& document) {
  return merge_lists(
      runtime, "folding ranges",
      [&](const LoadedWasmExtension& e) { return call_provide_folding_ranges(e.bindings, e.context(), document); },
      silently);
}

Result<Json> provide_document_colors_all(WasmExtensionRuntime& runtime, const TextDocument& document) {
  return merge_lists(
      runtime, "document colors",
      [&](const LoadedWasmExtension& e) { return call_provide_document_colors(e.bindings, e.context(), document); },
      silently);
}

Result<Json> provide_selection_ranges_all(WasmExtensionRuntime& runtime, const TextDocument& document,
                                          const std::vector<Position>& positions) {
  return merge_lists(
      runtime, "selection ranges",
      [&](const LoadedWasmExtension& e) {
        return call_provide_selection_ranges(e.bindings, e.context(), document, positions);
      },
      silently);
}

Result<Json> provide_code_actions_all(WasmExtensionRuntime& runtime, const TextDocument& document, const Range& range) {
  return merge_lists(
      runtime, "code actions",
      [&](const LoadedWasmExtension& e) {
        return call_provide_code_actions(e.bindings, e.context(), document, range, {});
      },
      silently);
}

Result<Json> provide_inlay_hints_all(WasmExtensionRuntime& runtime, const TextDocument& document, const Range& range) {
  return merge_lists(
      runtime, "inlay hints",
      [&](const LoadedWasmExtension& e) { return call_provide_inlay_hints(e.bindings, e.context(), document, range); },
      silently);
}

Result<Json> provide_workspace_symbols_all(WasmExtensionRuntime& runtime, const std::string& query) {
  return merge_lists(
      runtime, "workspace symbols",
      [&](const LoadedWasmExtension& e) { return call_provide_workspace_symbols(e.bindings, e.context(), query); },
      silently);
}

Json execute_command_all(WasmExtensionRuntime& runtime, const std::string& command_id, const std::string& args) {
  Json results = Json::array();
  ask_in_order(
      runtime,
      [&](const LoadedWasmExtension& e) { return call_execute_command(e.bindings, e.context(), command_id, args); },
      [](const std::string& id, const std::string& cause) {
        log::warn(log::kExtensionWasm, "[wasm] execute_command trap from {}: {}", id, cause);
      },
      [&](const std::string& id, const WitResult<std::string>& answer) {
        if (answer)
          results.push_back(command_result_json(id, *answer));
        else
          log::warn(log::kExtensionWasm, "[wasm] execute_command error from {}: {}", id, answer.error());
        return false;
      });
  return results;
}

}  // namespace orbin::wasm
