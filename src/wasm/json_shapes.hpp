#pragma once
// The extension world's answers as the front end reads them, in one place. Objects built key by
// key have their keys in ascending byte order; the two named records, the completion result and
// the hover result, keep their declared field order. An absent optional is null with its key
// present; numeric codes (kinds) pass through as integers.
#include <cstddef>
#include <optional>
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

// The strings of a completion item that a merge passes on. An item with a longer one is left
// out: cut, it would show or insert what its extension did not mean, and no real item comes
// near them, while a hostile one could make every item of a merge that large.
// A label, detail, filter text or sort text is one line of the list: far more than a list
// shows, and more than the longest real signature.
inline constexpr std::size_t kMaxCompletionLineBytes = std::size_t{4} << 10;
// Documentation is a panel of text, insert text a snippet: pages of either.
inline constexpr std::size_t kMaxCompletionTextBytes = std::size_t{64} << 10;

// A completion item gathered from every extension, its strings moved into the object: its
// `sortText` is always "0" followed by the sort text, or by the label when there is none, so it
// is never null. None when a string passes its bound above.
std::optional<Json> merged_completion_item_json(CompletionItem&& item);

// The completion result record: {items, isIncomplete}, in that order.
Json completion_result_json(Json items, bool is_incomplete);
// One extension's completion list with the single-extension items.
Json completion_result_json(const CompletionList& list);
// The hover result record: {contents, range}, in that order.
Json hover_result_json(const Hover& hover);

// An ok answer of execute-command: {extensionId, result}, the result text unparsed.
Json command_result_json(const std::string& extension_id, std::string result);
// An extension whose execute-command gave no answer to list: {error, extensionId}.
Json command_failure_json(const std::string& extension_id, const std::string& error);

// The length of the value's text as the dispatcher writes it (compact, strings escaped, UTF-8
// as it is); a float's within a few bytes.
std::size_t json_text_size(const Json& value);

// Each element in order.
template <class T>
Json json_array_of(const std::vector<T>& items) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(json_of(item));
  return out;
}

}  // namespace orbin::wasm
