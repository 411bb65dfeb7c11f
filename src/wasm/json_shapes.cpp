/*
 * Turns the extension world's answers into the JSON values sent to the front end, and measures how
 * long such a value will be as text. Small records such as positions and ranges have their own
 * converters, and the larger ones are composed from them, so a change to a range's shape reaches
 * each shape that embeds one. Completion items come in two forms that share one builder: a plain
 * copy for a single extension, and a bounded, consuming form for merged lists. The size function
 * walks a finished value without writing it, so its rules have to stay in step with the writer's
 * escaping and separators.
 */
#include "wasm/json_shapes.hpp"

#include <fmt/format.h>

#include <cmath>
#include <optional>
#include <utility>

namespace orbin::wasm {
namespace {

// Checked here rather than left to the writer, which would turn NaN and infinities into null
// only by accident of its own rules.
Json channel(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

// Moving out leaves the optional engaged but its string unspecified, so a field passed here must
// not be read again afterwards.
Json moved_or_null(std::optional<std::string>& value) { return value ? Json(std::move(*value)) : Json(nullptr); }

// The one shape of a completion item, every string moved out of `item`; `insertText` falls back
// to the label, whose two copies are the ones the shape asks for.
Json completion_item_json(CompletionItem&& item, Json sort_text) {
  // Has to be settled before the object is built, because the label is moved away there. The
  // fallback therefore copies it: an item labelled "foo" without insert text gives "foo" under
  // both keys.
  Json insert_text = item.insert_text ? Json(std::move(*item.insert_text)) : Json(item.label);
  return Json{{"detail", moved_or_null(item.detail)},
              {"documentation", moved_or_null(item.documentation)},
              {"filterText", moved_or_null(item.filter_text)},
              {"insertText", std::move(insert_text)},
              {"kind", json_or_null(item.kind)},
              {"label", std::move(item.label)},
              {"sortText", std::move(sort_text)}};
}

// An absent text passes, and the bound itself is still within: with a bound of 4096, 4096 bytes
// pass and 4097 do not. Bytes are counted, not characters.
bool within(const std::optional<std::string>& text, std::size_t bound) { return !text || text->size() <= bound; }

// Decimal digits of the value. The count starts at one so that 0 gives 1; 1234 is divided three
// times and gives 4.
std::size_t digits(std::uint64_t value) {
  std::size_t n = 1;
  for (; value >= 10; value /= 10) ++n;
  return n;
}

// A string's text: its bytes and the quotes, each byte the writer escapes as its escape.
std::size_t string_text_size(const std::string& text) {
  // The 2 is for the quotes. For the three bytes a, newline, b this starts at 5 and the newline
  // adds 1, which matches the six characters written.
  std::size_t size = text.size() + 2;
  for (unsigned char c : text) {
    if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t')
      size += 1;
    else if (c < 0x20)
      size += 5;
  }
  return size;
}

}  // namespace

Json json_of(const Position& position) { return Json{{"character", position.character}, {"line", position.line}}; }

Json json_of(const Range& range) { return Json{{"end", json_of(range.end)}, {"start", json_of(range.start)}}; }

Json json_of(const Location& location) { return Json{{"range", json_of(location.range)}, {"uri", location.uri}}; }

Json json_of(const TextEdit& edit) { return Json{{"newText", edit.new_text}, {"range", json_of(edit.range)}}; }

// Keys are listed by hand in ascending order here and in the converters below; a new key belongs
// at its sorted place, not at the end.
Json json_of(const DocumentSymbol& symbol) {
  return Json{{"detail", json_or_null(symbol.detail)},
              {"kind", symbol.kind},
              {"name", symbol.name},
              {"range", json_of(symbol.range)},
              {"selectionRange", json_of(symbol.selection_range)}};
}

// Built from the inside out: each signature's parameters are gathered first, then moved into it. A
// signature without parameters still has an empty array, not null.
Json json_of(const SignatureHelp& help) {
  Json signatures = Json::array();
  for (const auto& signature : help.signatures) {
    Json parameters = Json::array();
    for (const auto& parameter : signature.parameters) parameters.push_back(Json{{"label", parameter.label}});
    signatures.push_back(Json{{"documentation", json_or_null(signature.documentation)},
                              {"label", signature.label},
                              {"parameters", std::move(parameters)}});
  }
  return Json{{"activeParameter", help.active_parameter},
              {"activeSignature", help.active_signature},
              {"signatures", std::move(signatures)}};
}

Json json_of(const SemanticTokens& tokens) {
  return Json{{"data", tokens.data}, {"resultId", json_or_null(tokens.result_id)}};
}

// One entry per document in the order given; two entries for the same URI stay separate.
Json json_of(const WorkspaceEdit& edit) {
  Json documents = Json::array();
  for (const auto& document : edit.edits)
    documents.push_back(Json{{"edits", json_array_of(document.edits)}, {"uri", document.uri}});
  return Json{{"edits", std::move(documents)}};
}

Json json_of(const DocumentHighlight& highlight) {
  return Json{{"kind", highlight.kind}, {"range", json_of(highlight.range)}};
}

Json json_of(const CodeAction& action) {
  return Json{{"isPreferred", action.is_preferred}, {"kind", json_or_null(action.kind)}, {"title", action.title}};
}

Json json_of(const CodeLens& lens) {
  return Json{{"command", Json{{"id", json_or_null(lens.command_id)}, {"title", json_or_null(lens.command_title)}}},
              {"range", json_of(lens.range)}};
}

Json json_of(const DocumentLink& link) {
  return Json{{"range", json_of(link.range)}, {"target", json_or_null(link.target)}};
}

Json json_of(const FoldingRange& range) {
  return Json{{"endLine", range.end_line}, {"kind", json_or_null(range.kind)}, {"startLine", range.start_line}};
}

Json json_of(const SelectionRange& range) { return Json{{"range", json_of(range.range)}}; }

Json json_of(const InlayHint& hint) {
  return Json{{"kind", json_or_null(hint.kind)},
              {"label", hint.label},
              {"paddingLeft", hint.padding_left},
              {"paddingRight", hint.padding_right},
              {"position", json_of(hint.position)}};
}

Json json_of(const ColorInformation& color) {
  return Json{{"color", Json{{"alpha", channel(color.alpha)},
                             {"blue", channel(color.blue)},
                             {"green", channel(color.green)},
                             {"red", channel(color.red)}}},
              {"range", json_of(color.range)}};
}

Json json_of(const CompletionItem& item) {
  // The shared builder consumes its item, so the caller's const one is copied first and the copy
  // is emptied.
  CompletionItem copy = item;
  Json sort_text = moved_or_null(copy.sort_text);
  return completion_item_json(std::move(copy), std::move(sort_text));
}

std::optional<Json> merged_completion_item_json(CompletionItem&& item) {
  // All bounds are tested before anything is moved. Where insert text is missing the label stands
  // in for it, already held to the tighter line bound.
  if (item.label.size() > kMaxCompletionLineBytes || !within(item.detail, kMaxCompletionLineBytes) ||
      !within(item.filter_text, kMaxCompletionLineBytes) || !within(item.sort_text, kMaxCompletionLineBytes) ||
      !within(item.documentation, kMaxCompletionTextBytes) || !within(item.insert_text, kMaxCompletionTextBytes))
    return std::nullopt;
  // Appended rather than "0" + text: gcc 12 at -O3 flags that form with a false -Wrestrict.
  std::string sort_text = "0";
  // A sort text that is present but empty counts as given and yields just "0"; without one, the
  // label "foo" yields "0foo". The label is read here, before the item is handed to the builder
  // that moves it out.
  sort_text += item.sort_text ? *item.sort_text : item.label;
  return completion_item_json(std::move(item), std::move(sort_text));
}

Json completion_result_json(Json items, bool is_incomplete) {
  return Json{{"items", std::move(items)}, {"isIncomplete", is_incomplete}};
}

Json completion_result_json(const CompletionList& list) {
  return completion_result_json(json_array_of(list.items), list.is_incomplete);
}

Json hover_result_json(const Hover& hover) {
  return Json{{"contents", hover.contents}, {"range", hover.range ? json_of(*hover.range) : Json(nullptr)}};
}

Json command_result_json(const std::string& extension_id, std::string result) {
  return Json{{"extensionId", extension_id}, {"result", std::move(result)}};
}

Json command_failure_json(const std::string& extension_id, const std::string& error) {
  return Json{{"error", error}, {"extensionId", extension_id}};
}

// Recurses through the value and adds up lengths, so no text is built for arrays, objects, strings
// or numbers.
std::size_t json_text_size(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return 4;
    case Json::value_t::boolean:
      return value.get<bool>() ? 4 : 5;
    case Json::value_t::number_unsigned:
      return digits(value.get<std::uint64_t>());
    case Json::value_t::number_integer: {
      auto number = value.get<std::int64_t>();
      // Negating in unsigned arithmetic keeps the smallest 64-bit integer defined, where negating
      // the signed value would overflow. For -12 this is 1 for the sign plus 2 digits.
      return number < 0 ? 1 + digits(0 - static_cast<std::uint64_t>(number))
                        : digits(static_cast<std::uint64_t>(number));
    }
    case Json::value_t::number_float:
      return fmt::formatted_size("{}", value.get<double>());
    case Json::value_t::string:
      return string_text_size(value.get_ref<const std::string&>());
    case Json::value_t::array: {
      // Two brackets and one comma fewer than there are elements; [1,2,3] gives 2 + 2 + 3 = 7. The
      // empty case is split off because size() - 1 would wrap around.
      std::size_t size = 2 + (value.empty() ? 0 : value.size() - 1);
      for (const auto& element : value) size += json_text_size(element);
      return size;
    }
    case Json::value_t::object: {
      std::size_t size = 2 + (value.empty() ? 0 : value.size() - 1);
      // The 1 is the colon, and keys are escaped and quoted like any other string: {"a":1} gives 2
      // + 3 + 1 + 1 = 7.
      for (const auto& [key, member] : value.items()) size += string_text_size(key) + 1 + json_text_size(member);
      return size;
    }
    default:
      // Kinds not handled above are measured by actually writing them out.
      return value.dump().size();
  }
}

}  // namespace orbin::wasm
