/*
 * Answers editor requests by calling the matching export on loaded extensions and converting what
 * comes back to JSON. There are three ways to ask: one extension by id, where a failure is the
 * caller's error; all in turn until one gives a usable answer; and all in turn with the answers
 * merged into one list. The latter two run through ask_in_order, whose callback answers true to
 * end the walk. Merges collect into a Gathered, which ends the walk when a cap is passed and then
 * replaces the whole result with an error. In a fan-out a failed call does not end the walk.
 */
#include "wasm/providers.hpp"

#include <fmt/format.h>

#include <cstddef>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/log.hpp"
#include "wasm/fan_out.hpp"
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
  // Lookup, call and conversion all happen inside the lock, because the found entry refers into
  // the table and must not be removed while its guest runs.
  return runtime.locked([&](Tables& tables) -> Result<Json> {
    auto found = tables.extensions.find(id);
    if (found == tables.extensions.end()) return fail(extension_not_loaded(id));
    auto answer = call(found->second);
    // A trap while asking for a hover reads "hover call failed: " followed by its message. The
    // error goes back to the caller and is not logged here.
    if (!answer) return fail(fmt::format("{} call failed: {}", feature, answer.error().message));
    return convert(*answer);
  });
}

TextDocument document_of(const WasmProviderParams& params) {
  return make_text_document(params.uri, params.languageId, params.version);
}

Position position_of(const WasmProviderParams& params) { return Position{params.line, params.character}; }

// Distinguishes no answer, which becomes JSON null, from an answer that is merely empty. The exact
// function type of `convert` also selects the one-argument overload of completion_result_json.
template <class T>
Json null_or(const std::optional<T>& answer, Json (*convert)(const T&)) {
  return answer ? convert(*answer) : Json(nullptr);
}

// ---- every extension

// Asks each extension through `call` in the fan-out's turn: a failed call goes to `failed(id,
// cause)` (nullptr: left out silently), an answer to `take(id, answer)` (to keep or move from),
// which answers true when the fan-out has what it wants.
template <class Call, class Failed, class Take>
void ask_in_order(WasmExtensionRuntime& runtime, const FanOut& fan_out, Call call, Failed failed, Take take) {
  // The returned flag steers the walk: true stops it and leaves the remaining extensions uncalled,
  // false moves on to the next.
  ask_in_turn(runtime, fan_out, [&](const std::string& id, LoadedWasmExtension& extension) {
    auto answer = call(extension);
    // The answer is passed as a mutable lvalue, which is what lets a merge move strings out of it.
    // It lives only for this visit, so `take` must not keep references into it.
    if (answer) return take(id, *answer);
    // Decided at compile time, since calling a null pointer constant would not compile. Passing
    // nullptr for `failed` therefore removes the call altogether.
    if constexpr (!std::is_null_pointer_v<Failed>) failed(id, answer.error().message);
    // A failed call counts as no answer and the next extension gets its turn.
    return false;
  });
}

// What a failed call leaves behind: a warning naming the feature, or nothing.
auto warn_about(std::string_view feature) {
  // Captures the view, not the characters, so the feature name has to outlive the returned
  // callable; the callers here pass string literals.
  return [feature](const std::string& id, const std::string& cause) {
    log::warn(log::kExtensionWasm, "WASM {} error from {}: {}", feature, id, cause);
  };
}

// The first answer that `counts`, converted; `none` when no extension gave one.
template <class Call, class Failed, class Counts, class Convert>
Json first_hit(WasmExtensionRuntime& runtime, const FanOut& fan_out, Call call, Failed failed, Counts counts,
               Convert convert, Json none) {
  // Starts as the fallback and is overwritten at most once, because the first hit ends the walk.
  // If the first extension fails, the second gives an answer that does not count and the third one
  // that does, the third's is returned and a fourth is not asked.
  Json result = std::move(none);
  ask_in_order(runtime, fan_out, call, failed, [&](const std::string&, const auto& answer) {
    if (!counts(answer)) return false;
    result = convert(answer);
    return true;
  });
  return result;
}

// Presence alone is enough: an answer that is there but has nothing in it still ends the walk.
template <class T>
bool is_some(const std::optional<T>& answer) {
  return answer.has_value();
}
// An empty edit list does not count, so an extension with nothing to change lets the next one try.
bool has_edits(const std::vector<TextEdit>& edits) { return !edits.empty(); }
Json edits_json(const std::vector<TextEdit>& edits) { return json_array_of(edits); }

// The elements of a merged answer, within the element cap and the byte budget of its text. A
// merge past either is refused: a cut one would look whole.
class Gathered {
 public:
  // Holds a view of the name for the refusal text, so the name must live as long as the object.
  explicit Gathered(std::string_view feature) : feature_(feature) {}

  // Whether `count` more elements stay under the element cap; past it the merge is over.
  bool room_for(std::size_t count) {
    // Subtracting from the cap, rather than adding to the size, keeps a huge count from wrapping.
    // It relies on the size not being past the cap, which holds as long as each list is checked
    // here before its elements are added. With a cap of 10 and 8 held, 2 more pass and 3 do not.
    if (count <= kMaxMergedElements - elements_.size()) return true;
    refusal_ =
        fmt::format("{} results too large: more than {} items from the extensions", feature_, kMaxMergedElements);
    return false;
  }
  // Appends `element` unless the answer's text would pass the byte budget, which ends the merge.
  bool add(Json element) {
    // Measured before the element is moved into the array. The total is raised even when the
    // element is then refused and is not lowered again, so after one refusal each later add is
    // refused too.
    text_bytes_ += json_text_size(element) + 1;  // and the comma before the next
    if (text_bytes_ > kMaxMergedBytes) {
      refusal_ = fmt::format("{} results too large: more than {} bytes from the extensions", feature_, kMaxMergedBytes);
      return false;
    }
    elements_.push_back(std::move(element));
    return true;
  }
  // The elements, or the refusal of the cap that was passed.
  Result<Json> answer() && {
    // A refusal wins over whatever was gathered before it, so the caller gets either the full
    // merge or an error. Callable only on an rvalue, as it empties the object.
    if (refusal_) return fail(std::move(*refusal_));
    return std::move(elements_);
  }

 private:
  // Used only in the refusal messages.
  std::string_view feature_;
  Json elements_ = Json::array();
  // Running estimate of the elements' text, separators included; floats make it approximate.
  std::size_t text_bytes_ = 0;
  // Set once a cap is passed, and from then on it decides the answer.
  std::optional<std::string> refusal_;
};

// Every element of every answer, extension by extension, each in its extension's order.
template <class Call, class Failed>
Result<Json> merge_lists(WasmExtensionRuntime& runtime, const FanOut& fan_out, Call call, Failed failed) {
  // Elements are joined as they come: equal ones from two extensions both stay, and nothing
  // records which extension an element came from.
  Gathered gathered(fan_out.feature);
  ask_in_order(runtime, fan_out, call, failed, [&](const std::string&, const auto& list) {
    // The whole list is checked before any element is converted, so one that is too long costs no
    // conversion. True here means stop: the result is already lost and asking further extensions
    // would gain nothing.
    if (!gathered.room_for(list.size())) return true;
    for (const auto& element : list)
      if (!gathered.add(json_of(element))) return true;
    // Unlike a first-hit search, a list with elements does not end the walk; the others are still
    // asked.
    return false;
  });
  return std::move(gathered).answer();
}

}  // namespace

// ---- one named extension

Result<Json> provide_completion(WasmExtensionRuntime& runtime, const WasmProviderParams& params) {
  // No list becomes null, while a list without items stays an object with an empty array. Items
  // keep their own sort text here and are not held to the bounds of a merge.
  return ask_one(
      runtime, params.extensionId, "completion",
      [&](const LoadedWasmExtension& e) {
        return call_provide_completion(e.bindings, e.context(), document_of(params), position_of(params));
      },
      [](const std::optional<CompletionList>& list) { return null_or<CompletionList>(list, completion_result_json); });
}

// A hover with empty contents is passed on as it is, whereas provide_hover_all skips it and asks
// the next extension.
Result<Json> provide_hover(WasmExtensionRuntime& runtime, const WasmProviderParams& params) {
  return ask_one(
      runtime, params.extensionId, "hover",
      [&](const LoadedWasmExtension& e) {
        return call_provide_hover(e.bindings, e.context(), document_of(params), position_of(params));
      },
      [](const std::optional<Hover>& hover) { return null_or<Hover>(hover, hover_result_json); });
}

// An extension without a definition answers with an empty list, which becomes an empty array and
// not null.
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

// The options are passed straight to the extension, and its edits are returned without being
// applied. No edits gives an empty array.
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

Json provide_hover_all(WasmExtensionRuntime& runtime, const TextDocument& document, const Position& position,
                       extensions::ExtensionDiagnosticsStore* diagnostics) {
  // The filter requires a hover with some contents, and the converter dereferences without a test
  // of its own because it runs only on answers that passed. With no hit the result is null.
  return first_hit(
      runtime, FanOut{"hover", diagnostics},
      [&](const LoadedWasmExtension& e) { return call_provide_hover(e.bindings, e.context(), document, position); },
      warn_about("hover"), [](const std::optional<Hover>& hover) { return hover && !hover->contents.empty(); },
      [](const std::optional<Hover>& hover) { return hover_result_json(*hover); }, nullptr);
}

Json provide_rename_all(WasmExtensionRuntime& runtime, const TextDocument& document, const Position& position,
                        const std::string& new_name, extensions::ExtensionDiagnosticsStore* diagnostics) {
  // Failures are skipped without a warning from here. The first edit offered is taken even if it
  // lists no documents, and the extensions after it are not asked.
  return first_hit(
      runtime, FanOut{"rename", diagnostics},
      [&](const LoadedWasmExtension& e) {
        return call_provide_rename(e.bindings, e.context(), document, position, new_name);
      },
      nullptr, is_some<WorkspaceEdit>, [](const std::optional<WorkspaceEdit>& edit) { return json_of(*edit); },
      nullptr);
}

Json provide_signature_help_all(WasmExtensionRuntime& runtime, const TextDocument& document, const Position& position,
                                extensions::ExtensionDiagnosticsStore* diagnostics) {
  return first_hit(
      runtime, FanOut{"signature help", diagnostics},
      [&](const LoadedWasmExtension& e) {
        return call_provide_signature_help(e.bindings, e.context(), document, position);
      },
      nullptr, is_some<SignatureHelp>, [](const std::optional<SignatureHelp>& help) { return json_of(*help); },
      nullptr);
}

Json provide_semantic_tokens_all(WasmExtensionRuntime& runtime, const TextDocument& document,
                                 extensions::ExtensionDiagnosticsStore* diagnostics) {
  // Tokens with an empty data array still count as an answer, so a later extension with more to
  // say is not reached.
  return first_hit(
      runtime, FanOut{"semantic tokens", diagnostics},
      [&](const LoadedWasmExtension& e) { return call_provide_semantic_tokens(e.bindings, e.context(), document); },
      nullptr, is_some<SemanticTokens>, [](const std::optional<SemanticTokens>& tokens) { return json_of(*tokens); },
      nullptr);
}

Json provide_formatting_all(WasmExtensionRuntime& runtime, const TextDocument& document, std::uint32_t tab_size,
                            bool insert_spaces, extensions::ExtensionDiagnosticsStore* diagnostics) {
  // The result holds one extension's edits and is not a mix, since each extension computes its
  // edits against the same unformatted text. The fallback is an empty array, so callers receive a
  // list either way.
  return first_hit(
      runtime, FanOut{"formatting", diagnostics},
      [&](const LoadedWasmExtension& e) {
        return call_provide_formatting(e.bindings, e.context(), document, tab_size, insert_spaces);
      },
      warn_about("formatting"), has_edits, edits_json, Json::array());
}

Json provide_range_formatting_all(WasmExtensionRuntime& runtime, const TextDocument& document, const Range& range,
                                  std::uint32_t tab_size, bool insert_spaces,
                                  extensions::ExtensionDiagnosticsStore* diagnostics) {
  // Chooses an answer as whole-document formatting does, but leaves failed calls out without a
  // warning.
  return first_hit(
      runtime, FanOut{"range formatting", diagnostics},
      [&](const LoadedWasmExtension& e) {
        return call_provide_range_formatting(e.bindings, e.context(), document, range, tab_size, insert_spaces);
      },
      nullptr, has_edits, edits_json, Json::array());
}

// ---- merging

Result<Json> provide_completion_all(WasmExtensionRuntime& runtime, const TextDocument& document,
                                    const Position& position, extensions::ExtensionDiagnosticsStore* diagnostics) {
  // Written out instead of using merge_lists because the answer is an optional record: the
  // incomplete flags have to be combined, and single items can be dropped without ending the
  // merge.
  Gathered items("completion");
  bool is_incomplete = false;
  ask_in_order(
      runtime, FanOut{"completion", diagnostics},
      [&](const LoadedWasmExtension& e) {
        return call_provide_completion(e.bindings, e.context(), document, position);
      },
      warn_about("completion"),
      [&](const std::string& id, std::optional<CompletionList>& list) {
        // An extension with no list adds neither items nor a flag, and the walk goes on.
        if (!list) return false;
        // The count is taken before oversized items are weeded out, so items that end up left out
        // still use up room in this check.
        if (!items.room_for(list->items.size())) return true;
        // A list without items still says whether there is more to come.
        is_incomplete = is_incomplete || list->is_incomplete;
        // Counted per extension, so that one warning covers a whole list however many of its items
        // are dropped.
        std::size_t left_out = 0;
        for (auto& item : list->items) {
          // The item's strings are moved into the JSON, so the list must not be read after this
          // loop. An item over a string bound is only skipped, while one that passes the byte
          // budget ends the whole merge.
          auto json = merged_completion_item_json(std::move(item));
          if (!json)
            ++left_out;
          else if (!items.add(std::move(*json)))
            return true;
        }
        if (left_out)
          log::warn(log::kExtensionWasm, "WASM completion items from {} left out: {} with a string past its bound", id,
                    left_out);
        return false;
      });
  auto gathered = std::move(items).answer();
  // Past a cap the caller gets the error and none of the items gathered so far.
  if (!gathered) return gathered;
  // No items from any extension gives null, even if one of them flagged its list as incomplete.
  // This differs from provide_completion, which returns the empty list as an object.
  if (gathered->empty()) return nullptr;
  return completion_result_json(std::move(*gathered), is_incomplete);
}

Result<Json> provide_definition_all(WasmExtensionRuntime& runtime, const TextDocument& document,
                                    const Position& position, extensions::ExtensionDiagnosticsStore* diagnostics) {
  // Merges rather than stopping at the first hit, so a symbol known to several extensions shows
  // all their locations. Failed calls are warned about; the three related lookups below pass
  // nullptr and skip them quietly.
  return merge_lists(
      runtime, FanOut{"definition", diagnostics},
      [&](const LoadedWasmExtension& e) {
        return call_provide_definition(e.bindings, e.context(), document, position);
      },
      warn_about("definition"));
}

Result<Json> provide_declaration_all(WasmExtensionRuntime& runtime, const TextDocument& document,
                                     const Position& position, extensions::ExtensionDiagnosticsStore* diagnostics) {
  return merge_lists(
      runtime, FanOut{"declaration", diagnostics},
      [&](const LoadedWasmExtension& e) {
        return call_provide_declaration(e.bindings, e.context(), document, position);
      },
      nullptr);
}

Result<Json> provide_type_definition_all(WasmExtensionRuntime& runtime, const TextDocument& document,
                                         const Position& position, extensions::ExtensionDiagnosticsStore* diagnostics) {
  return merge_lists(
      runtime, FanOut{"type definition", diagnostics},
      [&](const LoadedWasmExtension& e) {
        return call_provide_type_definition(e.bindings, e.context(), document, position);
      },
      nullptr);
}

Result<Json> provide_implementation_all(WasmExtensionRuntime& runtime, const TextDocument& document,
                                        const Position& position, extensions::ExtensionDiagnosticsStore* diagnostics) {
  return merge_lists(
      runtime, FanOut{"implementation", diagnostics},
      [&](const LoadedWasmExtension& e) {
        return call_provide_implementation(e.bindings, e.context(), document, position);
      },
      nullptr);
}

Result<Json> provide_document_highlights_all(WasmExtensionRuntime& runtime, const TextDocument& document,
                                             const Position& position,
                                             extensions::ExtensionDiagnosticsStore* diagnostics) {
  return merge_lists(
      runtime, FanOut{"document highlights", diagnostics},
      [&](const LoadedWasmExtension& e) {
        return call_provide_document_highlights(e.bindings, e.context(), document, position);
      },
      nullptr);
}

Result<Json> provide_document_symbols_all(WasmExtensionRuntime& runtime, const TextDocument& document,
                                          extensions::ExtensionDiagnosticsStore* diagnostics) {
  // The symbols of all extensions form one flat array, the first extension's before the second's,
  // and are not sorted again by position.
  return merge_lists(
      runtime, FanOut{"document symbols", diagnostics},
      [&](const LoadedWasmExtension& e) { return call_provide_document_symbols(e.bindings, e.context(), document); },
      warn_about("document symbols"));
}

Result<Json> provide_code_lenses_all(WasmExtensionRuntime& runtime, const TextDocument& document,
                                     extensions::ExtensionDiagnosticsStore* diagnostics) {
  return merge_lists(
      runtime, FanOut{"code lenses", diagnostics},
      [&](const LoadedWasmExtension& e) { return call_provide_code_lenses(e.bindings, e.context(), document); },
      nullptr);
}

Result<Json> provide_document_links_all(WasmExtensionRuntime& runtime, const TextDocument& document,
                                        extensions::ExtensionDiagnosticsStore* diagnostics) {
  return merge_lists(
      runtime, FanOut{"document links", diagnostics},
      [&](const LoadedWasmExtension& e) { return call_provide_document_links(e.bindings, e.context(), document); },
      nullptr);
}

Result<Json> provide_folding_ranges_all(WasmExtensionRuntime& runtime, const TextDocument& document,
                                        extensions::ExtensionDiagnosticsStore* diagnostics) {
  return merge_lists(
      runtime, FanOut{"folding ranges", diagnostics},
      [&](const LoadedWasmExtension& e) { return call_provide_folding_ranges(e.bindings, e.context(), document); },
      nullptr);
}

Result<Json> provide_document_colors_all(WasmExtensionRuntime& runtime, const TextDocument& document,
                                         extensions::ExtensionDiagnosticsStore* diagnostics) {
  return merge_lists(
      runtime, FanOut{"document colors", diagnostics},
      [&](const LoadedWasmExtension& e) { return call_provide_document_colors(e.bindings, e.context(), document); },
      nullptr);
}

Result<Json> provide_selection_ranges_all(WasmExtensionRuntime& runtime, const TextDocument& document,
                                          const std::vector<Position>& positions,
                                          extensions::ExtensionDiagnosticsStore* diagnostics) {
  // All positions go to each extension in a single call, and the ranges that come back are
  // appended like any other list.
  return merge_lists(
      runtime, FanOut{"selection ranges", diagnostics},
      [&](const LoadedWasmExtension& e) {
        return call_provide_selection_ranges(e.bindings, e.context(), document, positions);
      },
      nullptr);
}

Result<Json> provide_code_actions_all(WasmExtensionRuntime& runtime, const TextDocument& document, const Range& range,
                                      extensions::ExtensionDiagnosticsStore* diagnostics) {
  // The export's last argument is left empty, so extensions choose their actions from the document
  // and range alone.
  return merge_lists(
      runtime, FanOut{"code actions", diagnostics},
      [&](const LoadedWasmExtension& e) {
        return call_provide_code_actions(e.bindings, e.context(), document, range, {});
      },
      nullptr);
}

Result<Json> provide_inlay_hints_all(WasmExtensionRuntime& runtime, const TextDocument& document, const Range& range,
                                     extensions::ExtensionDiagnosticsStore* diagnostics) {
  return merge_lists(
      runtime, FanOut{"inlay hints", diagnostics},
      [&](const LoadedWasmExtension& e) { return call_provide_inlay_hints(e.bindings, e.context(), document, range); },
      nullptr);
}

Result<Json> provide_workspace_symbols_all(WasmExtensionRuntime& runtime, const std::string& query,
                                           extensions::ExtensionDiagnosticsStore* diagnostics) {
  // Takes no document: the query text is passed on unchanged, and the matching is up to each
  // extension.
  return merge_lists(
      runtime, FanOut{"workspace symbols", diagnostics},
      [&](const LoadedWasmExtension& e) { return call_provide_workspace_symbols(e.bindings, e.context(), query); },
      nullptr);
}

Result<Json> execute_command_all(WasmExtensionRuntime& runtime, const std::string& command_id, const std::string& args,
                                 extensions::ExtensionDiagnosticsStore* diagnostics) {
  // Each extension is offered the command and may add its own element, since a success does not
  // end the walk. Elements carry the extension's id, which tells the answers apart.
  Gathered results("execute command");
  // The fan-out's third member turns an id and a reason into an error element. What add returns is
  // ignored there, but a refusal is remembered and still replaces the final answer.
  ask_in_order(
      runtime,
      FanOut{"execute command", diagnostics,
             [&](const std::string& id, const std::string& why) { results.add(command_failure_json(id, why)); }},
      [&](const LoadedWasmExtension& e) { return call_execute_command(e.bindings, e.context(), command_id, args); },
      [](const std::string& id, const std::string& cause) {
        // Reached when the call itself failed. An error the guest returned as its answer takes the
        // other path, in the callback below, and is logged with different wording.
        log::warn(log::kExtensionWasm, "[wasm] execute_command trap from {}: {}", id, cause);
      },
      [&](const std::string& id, WitResult<std::string>& answer) {
        // Inverted because add answers true when the element fitted, while true from this callback
        // would stop the walk. Only passing the byte budget stops it.
        if (answer) return !results.add(command_result_json(id, std::move(*answer)));
        // The call worked but the command reported an error: it is logged, adds no element, and
        // the next extension is asked.
        log::warn(log::kExtensionWasm, "[wasm] execute_command error from {}: {}", id, answer.error());
        return false;
      });
  return std::move(results).answer();
}

}  // namespace orbin::wasm
