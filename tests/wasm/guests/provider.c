// The provider extension: fixed, rich answers from every export the host calls, built partly from
// the arguments (so the values that reach the extension show in its answers). The editor
// notifications report what they received through log-info. Exports not written here keep the
// generated empty defaults.
#include "guest.h"

// Answers the host's calls with small fixed results in which some fields echo the document,
// position, range or text that was passed in. Handlers own their arguments: they copy what they
// need, then free the document as their last step before returning, while a few move an argument's
// memory straight into the result and so must not free it. Results are built from heap copies
// (dup, dup_str, some_dup, ALLOC_LIST) because they outlive the call. The notification handlers
// build one line of text each and pass it to log_text, which sends it and frees it.
typedef EXPORT(text_document_t) doc_t;
typedef EXPORT(position_t) pos_t;
typedef CT(range) range_t;

static range_t make_range(uint32_t l1, uint32_t c1, uint32_t l2, uint32_t c2) {
  range_t r = {{l1, c1}, {l2, c2}};
  return r;
}

// One character wide, starting at the position: 3:7 becomes 3:7 to 3:8, so both numbers can be
// read back from an answer.
static range_t at(const pos_t* p) { return make_range(p->line, p->character, p->line, p->character + 1); }

// Consumes the text: the message only borrows t->p, so the buffer is freed after the host call,
// and the caller must not use `t` again.
static void log_text(text_t* t) {
  str_t message = {(uint8_t*)t->p, t->len};
  HOST(log_info)(&message);
  free(t->p);
}

bool EXPORT(activate)(str_t* err) {
  (void)err;
  return true;
}

void EXPORT(deactivate)(void) {}
void EXPORT(get_name)(str_t* ret) { *ret = dup("provider"); }
void EXPORT(get_display_name)(str_t* ret) { *ret = dup("Provider Extension"); }
void EXPORT(get_version)(str_t* ret) { *ret = dup("0.3.1"); }
void EXPORT(get_publisher)(str_t* ret) { *ret = dup("orbin-tests"); }

void EXPORT(get_activation_events)(extension_list_string_t* ret) {
  ALLOC_LIST(ret, 2);
  ret->ptr[0] = dup("onLanguage:toy");
  ret->ptr[1] = dup("onCommand:toy.run");
}

void EXPORT(get_commands)(EXPORT(list_command_info_t) * ret) {
  ALLOC_LIST(ret, 2);
  ret->ptr[0] = (CT(command_info)){dup("toy.run"), dup("Run")};
  // The empty title is on purpose the odd one out: one command arrives with a title and one with a
  // zero-length string.
  ret->ptr[1] = (CT(command_info)){dup("toy.stop"), dup("")};
}

bool EXPORT(get_semantic_tokens_legend)(CT(semantic_tokens_legend) * ret) {
  // Semantic tokens name their type by its index in this list, so the order matters: keyword is 0
  // and string is 1.
  ALLOC_LIST(&ret->token_types, 2);
  ret->token_types.ptr[0] = dup("keyword");
  ret->token_types.ptr[1] = dup("string");
  ALLOC_LIST(&ret->token_modifiers, 0);
  return true;
}

void EXPORT(get_languages)(extension_list_string_t* ret) {
  ALLOC_LIST(ret, 1);
  ret->ptr[0] = dup("toy");
}

bool EXPORT(provide_completion)(doc_t* doc, pos_t* pos, CT(completion_list) * ret) {
  ALLOC_LIST(&ret->items, 2);
  CT(completion_item)* full = &ret->items.ptr[0];
  full->label = dup_str(&doc->uri);
  full->kind = (extension_option_u32_t){true, pos->line};
  full->detail = (opt_str_t){true, dup_str(&doc->language_id)};
  full->documentation = some_dup("docs");
  full->insert_text = some_dup("ins");
  full->sort_text = some_dup("0");
  full->filter_text = some_dup("f");
  // Sets the label and nothing else, which relies on ALLOC_LIST handing out zeroed elements;
  // otherwise the optional fields would hold garbage flags.
  ret->items.ptr[1].label = dup("bare");
  ret->is_incomplete = true;
  orbin_extension_common_types_text_document_free(doc);
  return true;
}

// Line 0: nothing; line 1: a hover with nothing in it; otherwise the document's uri and language.
bool EXPORT(provide_hover)(doc_t* doc, pos_t* pos, CT(hover) * ret) {
  bool found = pos->line != 0;
  memset(ret, 0, sizeof *ret);
  if (pos->line > 1) {
    ALLOC_LIST(&ret->contents, 2);
    ret->contents.ptr[0] = dup_str(&doc->uri);
    ret->contents.ptr[1] = dup_str(&doc->language_id);
    ret->range.is_some = true;
    ret->range.val = at(pos);
  }
  orbin_extension_common_types_text_document_free(doc);
  return found;
}

// Gives `ret` room for n locations. The caller has to fill each of them; n = 0 is how a provider
// answers that it found nothing.
static void locations(EXPORT(list_location_t) * ret, size_t n) { ALLOC_LIST(ret, n); }

void EXPORT(provide_definition)(doc_t* doc, pos_t* pos, EXPORT(list_location_t) * ret) {
  locations(ret, 1);
  ret->ptr[0] = (CT(location)){dup_str(&doc->uri), at(pos)};
  orbin_extension_common_types_text_document_free(doc);
}

void EXPORT(provide_type_definition)(doc_t* doc, pos_t* pos, EXPORT(list_location_t) * ret) {
  (void)pos;
  locations(ret, 0);
  orbin_extension_common_types_text_document_free(doc);
}

void EXPORT(provide_implementation)(doc_t* doc, pos_t* pos, EXPORT(list_location_t) * ret) {
  (void)pos;
  locations(ret, 2);
  ret->ptr[0] = (CT(location)){dup("file:///impl/a.toy"), make_range(1, 0, 1, 4)};
  ret->ptr[1] = (CT(location)){dup("file:///impl/b.toy"), make_range(2, 0, 2, 4)};
  orbin_extension_common_types_text_document_free(doc);
}

void EXPORT(provide_declaration)(doc_t* doc, pos_t* pos, EXPORT(list_location_t) * ret) {
  (void)pos;
  locations(ret, 1);
  ret->ptr[0] = (CT(location)){dup_str(&doc->uri), make_range(0, 0, 0, 1)};
  orbin_extension_common_types_text_document_free(doc);
}

void EXPORT(provide_references)(doc_t* doc, pos_t* pos, EXPORT(list_location_t) * ret) {
  // The first location echoes the request and the second is fixed in another file, so the answer
  // spans two documents.
  locations(ret, 2);
  ret->ptr[0] = (CT(location)){dup_str(&doc->uri), at(pos)};
  ret->ptr[1] = (CT(location)){dup("file:///other.toy"), make_range(5, 5, 5, 6)};
  orbin_extension_common_types_text_document_free(doc);
}

void EXPORT(provide_document_symbols)(doc_t* doc, EXPORT(list_document_symbol_t) * ret) {
  ALLOC_LIST(ret, 2);
  // In both symbols the second range lies inside the first and is as wide as the name: 0:4 to 0:8
  // for "main", 10:4 to 10:10 for "helper". Only the second has a detail, which covers both forms
  // of the optional field.
  ret->ptr[0] = (CT(document_symbol)){dup("main"), none_str(), 12, make_range(0, 0, 9, 1), make_range(0, 4, 0, 8)};
  ret->ptr[1] =
      (CT(document_symbol)){dup("helper"), some_dup("()"), 6, make_range(10, 0, 12, 1), make_range(10, 4, 10, 10)};
  orbin_extension_common_types_text_document_free(doc);
}

void EXPORT(provide_workspace_symbols)(str_t* query, EXPORT(list_document_symbol_t) * ret) {
  ALLOC_LIST(ret, 1);
  // The query's memory moves into the symbol's name, so it is not freed here; freeing it would
  // leave the answer pointing at released memory.
  ret->ptr[0] = (CT(document_symbol)){*query, some_dup("workspace"), 5, make_range(0, 0, 0, 0), make_range(0, 0, 0, 0)};
}

void EXPORT(provide_code_actions)(doc_t* doc, range_t* range, EXPORT(list_diagnostic_t) * diagnostics,
                                  EXPORT(list_code_action_t) * ret) {
  ALLOC_LIST(ret, 2);
  ret->ptr[0].title = dup("");  // a code action with nothing in it
  CT(code_action)* fix = &ret->ptr[1];
  fix->title = dup("Fix");
  fix->kind = some_dup("quickfix");
  // Pointer and length move into the answer without a copy. The received list therefore must not
  // be freed below, unlike the document.
  fix->diagnostics.ptr = diagnostics->ptr;  // handed back as received
  fix->diagnostics.len = diagnostics->len;
  fix->is_preferred = true;
  fix->edit.is_some = true;
  ALLOC_LIST(&fix->edit.val.edits, 1);
  CT(text_document_edit)* edit = &fix->edit.val.edits.ptr[0];
  edit->uri = dup_str(&doc->uri);
  ALLOC_LIST(&edit->edits, 1);
  // The range is copied by value out of the argument, so the edit covers exactly what the host
  // asked about.
  edit->edits.ptr[0] = (CT(text_edit)){*range, dup("fixed")};
  orbin_extension_common_types_text_document_free(doc);
}

void EXPORT(provide_code_lenses)(doc_t* doc, EXPORT(list_code_lens_t) * ret) {
  ALLOC_LIST(ret, 2);
  // One lens with neither optional string and one with both, so the absent and the present case
  // reach the host in a single answer.
  ret->ptr[0] = (CT(code_lens)){make_range(0, 0, 0, 4), none_str(), none_str()};
  ret->ptr[1] = (CT(code_lens)){make_range(1, 0, 1, 4), some_dup("toy.run"), some_dup("Run")};
  orbin_extension_common_types_text_document_free(doc);
}

void EXPORT(provide_formatting)(doc_t* doc, uint32_t tab_size, bool insert_spaces, EXPORT(list_text_edit_t) * ret) {
  text_t indent = {0};
  if (insert_spaces) {
    // One space per column: a tab size of 4 gives four spaces, and 0 adds none. With tabs the size
    // is ignored and a single tab is used.
    for (uint32_t i = 0; i < tab_size; ++i) text_put(&indent, " ");
  } else {
    text_put(&indent, "\t");
  }
  ALLOC_LIST(ret, 1);
  // Start and end are equal, so this edit replaces nothing and inserts the indent at the start of
  // the document. text_take hands the buffer over to the edit.
  ret->ptr[0] = (CT(text_edit)){make_range(0, 0, 0, 0), text_take(&indent)};
  orbin_extension_common_types_text_document_free(doc);
}

void EXPORT(provide_range_formatting)(doc_t* doc, range_t* range, uint32_t tab_size, bool insert_spaces,
                                      EXPORT(list_text_edit_t) * ret) {
  (void)tab_size;
  (void)insert_spaces;
  ALLOC_LIST(ret, 1);
  ret->ptr[0] = (CT(text_edit)){*range, dup("formatted")};
  orbin_extension_common_types_text_document_free(doc);
}

bool EXPORT(provide_signature_help)(doc_t* doc, pos_t* pos, CT(signature_help) * ret) {
  ALLOC_LIST(&ret->signatures, 1);
  CT(signature_information)* sig = &ret->signatures.ptr[0];
  sig->label = dup("f(a, b)");
  sig->documentation = some_dup("f");
  ALLOC_LIST(&sig->parameters, 2);
  sig->parameters.ptr[0] = (CT(parameter_information)){dup("a"), none_str()};
  sig->parameters.ptr[1] = (CT(parameter_information)){dup("b"), some_dup("second")};
  ret->active_signature = 0;
  // The column is passed through as the active parameter. Counting from 0, a request at character
  // 1 points at "b".
  ret->active_parameter = pos->character;
  orbin_extension_common_types_text_document_free(doc);
  return true;
}

void EXPORT(provide_document_highlights)(doc_t* doc, pos_t* pos, EXPORT(list_document_highlight_t) * ret) {
  ALLOC_LIST(ret, 2);
  ret->ptr[0] = (CT(document_highlight)){at(pos), 1};
  ret->ptr[1] = (CT(document_highlight)){make_range(2, 0, 2, 3), 2};
  orbin_extension_common_types_text_document_free(doc);
}

// An empty new name is the refusal case: the function returns false and leaves `ret` unwritten, so
// the caller may read the edit only after true.
bool EXPORT(provide_rename)(doc_t* doc, pos_t* pos, str_t* new_name, CT(workspace_edit) * ret) {
  bool renamed = new_name->len != 0;
  if (renamed) {
    ALLOC_LIST(&ret->edits, 1);
    ret->edits.ptr[0].uri = dup_str(&doc->uri);
    ALLOC_LIST(&ret->edits.ptr[0].edits, 1);
    // The new name moves into the edit instead of being copied, so it is not freed on this path.
    ret->edits.ptr[0].edits.ptr[0] = (CT(text_edit)){at(pos), *new_name};
  }
  orbin_extension_common_types_text_document_free(doc);
  return renamed;
}

void EXPORT(provide_folding_ranges)(doc_t* doc, EXPORT(list_folding_range_t) * ret) {
  ALLOC_LIST(ret, 2);
  ret->ptr[0] = (CT(folding_range)){0, 9, {false, 0}};
  ret->ptr[1] = (CT(folding_range)){2, 4, {true, 1}};
  orbin_extension_common_types_text_document_free(doc);
}

void EXPORT(provide_inlay_hints)(doc_t* doc, range_t* range, EXPORT(list_inlay_hint_t) * ret) {
  ALLOC_LIST(ret, 1);
  // The hint is placed at the end of the requested range, which shows the range in the answer.
  ret->ptr[0] = (CT(inlay_hint)){range->end, dup(": toy"), {true, 1}, true, false};
  orbin_extension_common_types_text_document_free(doc);
}

void EXPORT(provide_document_links)(doc_t* doc, EXPORT(list_document_link_t) * ret) {
  ALLOC_LIST(ret, 2);
  // The first link has no target and the second has one, so the host meets both forms.
  ret->ptr[0] = (CT(document_link)){make_range(0, 0, 0, 5), none_str()};
  ret->ptr[1] = (CT(document_link)){make_range(1, 0, 1, 5), some_dup("https://example.com/")};
  orbin_extension_common_types_text_document_free(doc);
}

void EXPORT(provide_selection_ranges)(doc_t* doc, EXPORT(list_position_t) * positions,
                                      EXPORT(list_selection_range_t) * ret) {
  // One answer per position, in the same order; an empty request gives an empty list. Only the
  // range is set below, so the rest of each element has to come zeroed from ALLOC_LIST.
  ALLOC_LIST(ret, positions->len);
  for (size_t i = 0; i < positions->len; ++i) ret->ptr[i].range = at(&positions->ptr[i]);
  // Positions hold plain numbers and own no further memory, so releasing the array itself is
  // enough.
  free(positions->ptr);
  orbin_extension_common_types_text_document_free(doc);
}

bool EXPORT(provide_semantic_tokens)(doc_t* doc, CT(semantic_tokens) * ret) {
  static const uint32_t data[] = {0, 0, 4, 1, 0};
  // The length has to match the array above: memcpy writes sizeof data, 5 * 4 = 20 bytes, and a
  // shorter list would be overrun.
  ALLOC_LIST(&ret->data, 5);
  memcpy(ret->data.ptr, data, sizeof data);
  ret->result_id = some_dup("r1");
  orbin_extension_common_types_text_document_free(doc);
  return true;
}

void EXPORT(provide_document_colors)(doc_t* doc, EXPORT(list_color_information_t) * ret) {
  ALLOC_LIST(ret, 1);
  // The four components differ, so a swapped pair would show, and each is exact in binary, so they
  // can be compared without rounding.
  ret->ptr[0] = (CT(color_information)){make_range(0, 0, 0, 7), 1.0, 0.5, 0.25, 0.0};
  orbin_extension_common_types_text_document_free(doc);
}

bool EXPORT(execute_command)(str_t* command, str_t* args, str_t* ret, str_t* err) {
  // The arguments become the error text and their memory moves with it, so this path frees the
  // command alone. The other path copies both strings into its answer and frees both.
  if (str_is(command, "fail")) {
    *err = *args;
    extension_string_free(command);
    return false;
  }
  // For the command "toy.stop" with arguments "[]" the answer is "ran toy.stop with []".
  text_t t = {0};
  text_put(&t, "ran ");
  text_put_str(&t, command);
  text_put(&t, " with ");
  text_put_str(&t, args);
  *ret = text_take(&t);
  extension_string_free(command);
  extension_string_free(args);
  return true;
}

void EXPORT(on_document_opened)(doc_t* doc) {
  text_t t = {0};
  text_put(&t, "opened ");
  text_put_document(&t, doc);
  log_text(&t);
  orbin_extension_common_types_text_document_free(doc);
}

void EXPORT(on_document_closed)(doc_t* doc) {
  text_t t = {0};
  text_put(&t, "closed ");
  text_put_document(&t, doc);
  log_text(&t);
  orbin_extension_common_types_text_document_free(doc);
}

void EXPORT(on_document_changed)(doc_t* doc, EXPORT(list_text_edit_t) * changes) {
  text_t t = {0};
  text_put(&t, "changed ");
  text_put_document(&t, doc);
  // Each change adds its range and text: replacing 0:1 to 0:3 with x gives " [0:1-0:3 'x']".
  // Without changes the line ends after the document.
  for (size_t i = 0; i < changes->len; ++i) {
    const CT(text_edit)* c = &changes->ptr[i];
    text_put(&t, " [");
    text_put_u64(&t, c->range.start.line);
    text_put(&t, ":");
    text_put_u64(&t, c->range.start.character);
    text_put(&t, "-");
    text_put_u64(&t, c->range.end.line);
    text_put(&t, ":");
    text_put_u64(&t, c->range.end.character);
    text_put(&t, " '");
    text_put_str(&t, &c->new_text);
    text_put(&t, "']");
  }
  log_text(&t);
  // Releases the list together with the strings in it, which is possible now because the log line
  // held its own copies.
  exports_orbin_extension_extension_api_list_text_edit_free(changes);
  orbin_extension_common_types_text_document_free(doc);
}

void EXPORT(on_document_saved)(doc_t* doc, uint32_t reason) {
  text_t t = {0};
  text_put(&t, "saved ");
  text_put_document(&t, doc);
  text_put(&t, " reason ");
  text_put_u64(&t, reason);
  log_text(&t);
  orbin_extension_common_types_text_document_free(doc);
}

void EXPORT(on_configuration_changed)(str_t* section) {
  text_t t = {0};
  text_put(&t, "configuration ");
  text_put_str(&t, section);
  log_text(&t);
  extension_string_free(section);
}

void EXPORT(on_active_editor_changed)(str_t* uri) {
  text_t t = {0};
  text_put(&t, "active ");
  // A null pointer means that no editor is active. It must be tested before use, and a present
  // string is freed once it is copied.
  if (uri) {
    text_put_str(&t, uri);
    extension_string_free(uri);
  } else {
    text_put(&t, "none");
  }
  log_text(&t);
}
