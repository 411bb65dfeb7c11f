#pragma once
// The extension world's answers as the front end reads them, in one place. Objects built key by
// key have their keys in ascending byte order; the two named records, the completion result and
// the hover result, keep their declared field order. An absent optional is null with its key
// present; numeric codes (kinds) pass through as integers.
#include <string>
#include <vector>

#include "core/json.hpp"
#include "wasm/world_types.hpp"

namespace orbin::wasm {

Json json_of(const Position& position);
Json json_of(const Range& range);
Json json_of(const Location& location);
Json json_of(const TextEdit& edit);
Json json_of(const DocumentSymbol& symbol);
Json json_of(const SignatureHelp& help);
Json json_of(const SemanticTokens& tokens);
Json json_of(const WorkspaceEdit& edit);
Json json_of(const DocumentHighlight& highlight);
// Title, kind and preference only: the action's diagnostics and edit stay behind.
Json json_of(const CodeAction& action);
// `command` is always an object, its id and title null when the lens has none.
Json json_of(const CodeLens& lens);
Json json_of(const DocumentLink& link);
Json json_of(const FoldingRange& range);
Json json_of(const SelectionRange& range);
Json json_of(const InlayHint& hint);
// A channel that is not a finite number is null; the others are unaffected.
Json json_of(const ColorInformation& color);

// A completion item as one extension gave it: `insertText` falls back to the label and
// `sortText` is passed through.
Json json_of(const CompletionItem& item);
// A completion item gathered from every extension: its `sortText` is always "0" followed by the
// sort text, or by the label when there is none, so it is never null.
Json merged_completion_item_json(const CompletionItem& item);

// The completion result record: {items, isIncomplete}, in that order.
Json completion_result_json(Json items, bool is_incomplete);
// One extension's completion list with the single-extension items.
Json completion_result_json(const CompletionList& list);
// The hover result record: {contents, range}, in that order.
Json hover_result_json(const Hover& hover);

// An ok answer of execute-command: {extensionId, result}, the result text unparsed.
Json command_result_json(const std::string& extension_id, const std::string& result);

// Each element in order.
template <class T>
Json json_array_of(const std::vector<T>& items) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(json_of(item));
  return out;
}

}  // namespace orbin::wasm
