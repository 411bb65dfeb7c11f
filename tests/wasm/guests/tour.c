// The host tour: `activate` notes the workspace folders and documents it starts with, and
// `execute-command(group, args)` calls the host functions of one group in a fixed script and
// answers what came back as JSON ("seen" answers the activation's note).
#include "guest.h"

// Runs fixed scripts of host calls and writes what they answer into a growing JSON text.
// execute_command picks the script by name, gives it an empty text and hands the finished text
// back as the result; activate fills the static `seen`, which the "seen" command later copies out.
// The json_*_result helpers turn a call's success flag, value and error into one JSON element, so
// a refused call is recorded and the script carries on. Call order is part of each script, since
// later calls read, replace or remove what earlier ones made. Inputs are mostly borrowed literals,
// so they are not freed.
typedef CT(range) range_t;

// Starts zeroed and is only appended to, so activate has to run once per instance: a second run
// would put a second object behind the first. Asked before activation, "seen" answers an empty
// text.
static text_t seen;

// Here `value` is read only when is_some is true, so the caller may pass whatever the variable
// holds.
static void json_opt_u32(text_t* t, bool is_some, uint32_t value) {
  if (is_some) {
    json_u64(t, value);
  } else {
    json_null(t);
  }
}

// Of `value` and `err` only one is meaningful: the host fills the value on success and the error
// on failure, so the other must not be read. json_ok_open leaves an object open, which the last
// line closes.
static void json_str_result(text_t* t, bool ok, const str_t* value, const str_t* err) {
  if (!ok) {
    json_err(t, err);
    return;
  }
  json_ok_open(t);
  json_str(t, value);
  text_put(t, "}");
}

static void json_bool_result(text_t* t, bool ok, bool value, const str_t* err) {
  if (!ok) {
    json_err(t, err);
    return;
  }
  json_ok_open(t);
  json_bool(t, value);
  text_put(t, "}");
}

// Tells three outcomes apart: an error, success with nothing found (null inside the ok object) and
// success with a string.
static void json_opt_str_result(text_t* t, bool ok, const opt_str_t* value, const str_t* err) {
  if (!ok) {
    json_err(t, err);
    return;
  }
  json_ok_open(t);
  json_opt_str(t, value);
  text_put(t, "}");
}

// An optional string answered by a host function as (is_some, value).
static void json_maybe(text_t* t, bool is_some, const str_t* value) {
  // When is_some is false the host left `value` unwritten, so it is not dereferenced and an empty
  // string stands in. Callers can thus make the host call and pass &value in the same argument
  // list: only the address is taken there, and it is read in here, after the call.
  opt_str_t option = {is_some, is_some ? *value : (str_t){0}};
  json_opt_str(t, &option);
}

bool EXPORT(activate)(str_t* err) {
  (void)err;
  // Both lists are fetched before any JSON is written, so the note describes the state at
  // activation and not at the time "seen" is asked.
  extension_list_string_t folders;
  HOST(get_workspace_folders)(&folders);
  extension_list_string_t uris;
  HOST(get_all_open_document_uris)(&uris);
  json_open(&seen, "{");
  json_key(&seen, "folders");
  json_strings(&seen, &folders);
  json_key(&seen, "documents");
  json_open(&seen, "[");
  for (size_t i = 0; i < uris.len; ++i) {
    str_t text;
    // The text is optional: a listed URI whose text the host does not give is noted as [uri, null]
    // and is not dropped.
    bool found = HOST(get_document_text)(&uris.ptr[i], &text);
    json_open(&seen, "[");
    json_str(&seen, &uris.ptr[i]);
    json_maybe(&seen, found, &text);
    text_put(&seen, "]");
  }
  text_put(&seen, "]}");
  return true;
}

static void tour_messages(text_t* t) {
  str_t info = lit("hello info"), warn = lit("careful"), error = lit("broken");
  HOST(log_info)(&info);
  HOST(log_warn)(&warn);
  HOST(log_error)(&error);
  str_t note = lit("note");
  HOST(show_info_message)(&note);
  HOST(show_warn_message)(&note);
  HOST(show_error_message)(&note);
  // The host gets a pointer to this stack array, so it has to stay alive until the last of the
  // three questions is answered.
  CT(message_item) actions[2] = {{lit("Retry"), false}, {lit("Cancel"), true}};
  HOST(list_message_item_t) two = {actions, 2}, none = {NULL, 0};
  str_t question = lit("Delete generated files?"), answer;
  json_open(t, "{");
  json_key(t, "with-actions");
  json_open(t, "[");
  // The answers go into the array in call order: warning, information, error. The first two offer
  // Retry and Cancel; the error offers no action at all. A question that comes back without a
  // choice is written as null.
  bool some = HOST(show_warn_message_with_actions)(&question, &two, &answer);
  json_maybe(t, some, &answer);
  some = HOST(show_info_message_with_actions)(&question, &two, &answer);
  json_maybe(t, some, &answer);
  some = HOST(show_error_message_with_actions)(&question, &none, &answer);
  json_maybe(t, some, &answer);
  text_put(t, "]}");
}

static void tour_output(text_t* t) {
  str_t out = lit("out"), gone = lit("gone");
  str_t partial = lit("partial"), one = lit("line 1"), two = lit("line 2");
  // "partial" is sent without ending the line, so the next call shows how a whole line joins text
  // that is still open.
  HOST(output_channel_append)(&out, &partial);
  HOST(output_channel_append_line)(&out, &one);
  HOST(output_channel_append_line)(&out, &two);
  // The second channel gets a line and is then cleared, so clearing acts on a channel with content
  // while "out" keeps its own.
  HOST(output_channel_append_line)(&gone, &one);
  HOST(output_channel_clear)(&gone);
  HOST(output_channel_show)(&out, true);
  // None of these calls returns a value, so the answer is null and the effects have to be looked
  // at on the host's side.
  json_null(t);
}

static void tour_diagnostics(text_t* t, const str_t* variant) {
  CT(diagnostic)
  d = {{{0, 0}, {0, 1}}, lit("unused"), ORBIN_EXTENSION_COMMON_TYPES_DIAGNOSTIC_SEVERITY_HINT, none_str(), none_str()};
  // `one` points at `d`, so the same diagnostic is published for two files; `empty` covers
  // publishing a list with nothing in it.
  HOST(list_diagnostic_t) one = {&d, 1}, empty = {NULL, 0};
  str_t a = lit("file:///w/a.txt"), b = lit("file:///w/b.txt"), c = lit("file:///w/c.txt");
  HOST(publish_diagnostics)(&a, &one);
  HOST(publish_diagnostics)(&b, &empty);
  HOST(publish_diagnostics)(&c, &one);
  // File c is filled and then cleared, b was given an empty list, and a is left alone. Of these
  // three, only a keeps its diagnostic unless the variant is "clear-all".
  HOST(clear_diagnostics)(&c);
  if (str_is(variant, "clear-all")) HOST(clear_all_diagnostics)();
  json_null(t);
}

static void tour_configuration(text_t* t) {
  str_t editor = lit("editor"), tab = lit("tabSize"), four = lit("4"), spaces = lit("insertSpaces"), yes = lit("true");
  str_t nothing = lit("nothing"), err, value;
  json_open(t, "{");
  json_key(t, "update");
  // Values travel as text here: the number 4 is sent as the string "4" and the flag below as
  // "true".
  bool ok = HOST(update_configuration)(&editor, &tab, &four, false, &err);
  json_void_result(t, ok, &err);
  // This outcome is not recorded; the section read further down shows whether the value arrived.
  HOST(update_configuration)(&editor, &spaces, &yes, true, &err);
  json_key(t, "tabSize");
  bool some = HOST(get_configuration)(&editor, &tab, &value);
  json_maybe(t, some, &value);
  json_key(t, "missing");
  // Asks for a known key under a section the script did not write, to show how a missing value is
  // answered.
  some = HOST(get_configuration)(&nothing, &tab, &value);
  json_maybe(t, some, &value);
  extension_list_tuple2_string_string_t pairs;
  // Read after both updates, so the section can show the two keys together. `pairs` is written to
  // the JSON before the next call overwrites it.
  HOST(get_configuration_section)(&editor, &pairs);
  json_key(t, "section");
  json_pairs(t, &pairs);
  HOST(get_configuration_section)(&nothing, &pairs);
  json_key(t, "empty-section");
  json_pairs(t, &pairs);
  text_put(t, "}");
}

static void tour_state(text_t* t) {
  str_t key = lit("k"), absent = lit("absent"), err, value;
  str_t ws = lit("workspace value"), global = lit("global value"), stored = lit("stored value");
  // The three stores get the same key with different values, so a mix-up between them would show
  // in the reads below. The results of these writes are not recorded.
  HOST(set_workspace_state)(&key, &ws, &err);
  HOST(set_global_state)(&key, &global, &err);
  HOST(extension_storage_set)(&key, &stored, &err);
  json_open(t, "{");
  json_key(t, "workspace");
  json_maybe(t, HOST(get_workspace_state)(&key, &value), &value);
  json_key(t, "global");
  json_maybe(t, HOST(get_global_state)(&key, &value), &value);
  json_key(t, "storage");
  json_maybe(t, HOST(extension_storage_get)(&key, &value), &value);
  json_key(t, "absent");
  // The same missing key is asked of all three stores, in the order workspace, global, storage.
  json_open(t, "[");
  json_maybe(t, HOST(get_workspace_state)(&absent, &value), &value);
  json_maybe(t, HOST(get_global_state)(&absent, &value), &value);
  json_maybe(t, HOST(extension_storage_get)(&absent, &value), &value);
  text_put(t, "]");
  json_key(t, "delete");
  // Deletes from the storage only, then reads the key again; the workspace and global values under
  // "k" are left in place. Deleting a key that was not written comes last, to show whether the
  // host treats it as an error.
  bool ok = HOST(extension_storage_delete)(&key, &err);
  json_void_result(t, ok, &err);
  json_key(t, "after-delete");
  json_maybe(t, HOST(extension_storage_get)(&key, &value), &value);
  json_key(t, "delete-absent");
  ok = HOST(extension_storage_delete)(&absent, &err);
  json_void_result(t, ok, &err);
  text_put(t, "}");
}

static void tour_secrets(text_t* t, const str_t* secret) {
  str_t key = lit("token"), absent = lit("absent"), err;
  opt_str_t value;
  json_open(t, "{");
  json_key(t, "store");
  // The secret is the command's argument. The cast drops const because the binding takes a plain
  // pointer; the string stays the caller's.
  bool ok = HOST(extension_secrets_store)(&key, (str_t*)secret, &err);
  json_void_result(t, ok, &err);
  json_key(t, "read");
  // `ok` says whether the read worked and `value` whether there was something to read, which is
  // why both are passed on.
  ok = HOST(extension_secrets_get)(&key, &value, &err);
  json_opt_str_result(t, ok, &value, &err);
  json_key(t, "absent");
  ok = HOST(extension_secrets_get)(&absent, &value, &err);
  json_opt_str_result(t, ok, &value, &err);
  json_key(t, "delete");
  ok = HOST(extension_secrets_delete)(&key, &err);
  json_void_result(t, ok, &err);
  json_key(t, "after-delete");
  // Same read as before the deletion, so the two answers can be compared directly.
  ok = HOST(extension_secrets_get)(&key, &value, &err);
  json_opt_str_result(t, ok, &value, &err);
  text_put(t, "}");
}

static void tour_status_bar(text_t* t) {
  str_t ready = lit("Ready"), busy = lit("Busy"), done = lit("Done");
  uint32_t timeout = 500;
  // Three messages are set in a row, the second with a timeout of 500. It is then cleared by its
  // handle while the first and third stay.
  uint64_t first = HOST(set_status_bar_message)(&ready, NULL);
  uint64_t second = HOST(set_status_bar_message)(&busy, &timeout);
  uint64_t third = HOST(set_status_bar_message)(&done, NULL);
  HOST(clear_status_bar_message)(second);
  // 99 is a fixed number and not a handle from an answer above, which tries a clear for something
  // this script did not create.
  HOST(clear_status_bar_message)(99);
  CT(decoration_render_options) options;
  memset(&options, 0, sizeof options);
  uint64_t decoration = HOST(create_decoration_type)(&options);
  CT(status_bar_item) item = {lit("s1"), lit("old"), none_str(), none_str(), 1, 0};
  HOST(set_status_bar_item)(&item);
  // Setting an item again with the same id offers new text for "s1". The same struct then becomes
  // "s2" by changing its id, so that item carries the text "new" as well.
  item.text = lit("new");
  HOST(set_status_bar_item)(&item);
  item.id = lit("s2");
  HOST(set_status_bar_item)(&item);
  str_t s2 = lit("s2");
  // Only "s2" is removed, so the script leaves "s1" behind.
  HOST(remove_status_bar_item)(&s2);
  json_open(t, "{");
  json_key(t, "messages");
  json_open(t, "[");
  json_u64(t, first);
  json_u64(t, second);
  json_u64(t, third);
  text_put(t, "]");
  json_key(t, "decoration");
  json_u64(t, decoration);
  text_put(t, "}");
}

static void tour_progress(text_t* t) {
  CT(progress_options) options;
  memset(&options, 0, sizeof options);
  str_t p1 = lit("p1"), p2 = lit("p2"), never = lit("never"), most = lit("most");
  double thirty = 30, eighty = 80, five = 5;
  HOST(with_progress)(&options, &p1);
  // Percentage and message are each optional pointers: this sends only a number, the next call
  // both, and the one after it neither.
  HOST(report_progress)(&p1, &thirty, NULL);
  HOST(report_progress)(&p1, &eighty, &most);
  HOST(report_progress)(&p1, NULL, NULL);
  // No progress was begun under this id, so the report has nothing of this script's to attach to.
  HOST(report_progress)(&never, &five, &most);
  HOST(with_progress)(&options, &p2);
  // p2 is begun and completed at once without a report, while p1 is left running.
  HOST(complete_progress)(&p2);
  json_null(t);
}

// Writes the labels alone, in list order, and an empty selection as [].
static void json_labels(text_t* t, const HOST(list_quick_pick_item_t) * items) {
  json_open(t, "[");
  for (size_t i = 0; i < items->len; ++i) json_str(t, &items->ptr[i].label);
  text_put(t, "]");
}

static void tour_windows(text_t* t) {
  CT(window_focus_state) state;
  HOST(get_window_state)(&state);
  json_open(t, "{");
  json_key(t, "focused");
  json_bool(t, state.focused);
  str_t uri = lit("https://example.com/"), err, value;
  bool opened = false;
  bool ok = HOST(open_external_uri)(&uri, &opened, &err);
  json_key(t, "external");
  json_bool_result(t, ok, opened, &err);
  // This box has two of its strings set and the other two absent; the next one is all zero, so a
  // host answer that depends on the options differs between them.
  CT(input_box_options) input = {none_str(), some_lit("Password?"), none_str(), some_lit("typed"), true, false};
  json_key(t, "input");
  json_maybe(t, HOST(show_input_box)(&input, &value), &value);
  CT(input_box_options) empty_input;
  memset(&empty_input, 0, sizeof empty_input);
  json_key(t, "input-empty");
  json_maybe(t, HOST(show_input_box)(&empty_input, &value), &value);
  CT(quick_pick_item)
  items[3] = {{lit("one"), none_str(), none_str(), false, false},
              {lit("two"), none_str(), none_str(), true, false},
              {lit("three"), none_str(), none_str(), true, true}};
  // `list` points at `items`, so changes made to the array later reach the second call without
  // rebuilding the list.
  HOST(list_quick_pick_item_t) list = {items, 3}, picked;
  CT(quick_pick_options) options = {none_str(), none_str(), false, false, false, false};
  HOST(show_quick_pick)(&list, &options, &picked);
  json_key(t, "picked");
  json_labels(t, &picked);
  // The first pick allowed one choice with "two" and "three" marked as picked. Now the marks are
  // removed and several choices are allowed, which gives the host no preselection to answer with.
  items[1].picked = items[2].picked = false;
  options.can_pick_many = true;
  HOST(show_quick_pick)(&list, &options, &picked);
  json_key(t, "none-picked");
  json_labels(t, &picked);
  CT(open_dialog_options) open;
  // Zeroed options leave each optional field absent and each flag false, so the dialog is asked
  // for with nothing preset.
  memset(&open, 0, sizeof open);
  extension_list_string_t chosen;
  HOST(show_open_dialog)(&open, &chosen);
  json_key(t, "open");
  json_strings(t, &chosen);
  CT(save_dialog_options) save;
  memset(&save, 0, sizeof save);
  json_key(t, "save");
  json_maybe(t, HOST(show_save_dialog)(&save, &value), &value);
  text_put(t, "}");
}

static void tour_commands(text_t* t) {
  str_t a = lit("toy.a"), b = lit("toy.b"), run = lit("toy.run"), args = lit("{}"), err, value;
  HOST(register_command)(&a);
  HOST(register_text_editor_command)(&b);
  // toy.a is taken back before the full list is fetched below, so the script leaves toy.b as its
  // only registration.
  HOST(unregister_command)(&a);
  json_open(t, "{");
  json_key(t, "execute");
  // toy.run is not one of the commands registered above, so the call asks the host for a command
  // this script does not provide.
  bool ok = HOST(execute_command)(&run, &args, &value, &err);
  json_str_result(t, ok, &value, &err);
  str_t format = lit("editor.action.formatDocument"), list_args = lit("[1]");
  json_key(t, "built-in");
  ok = HOST(execute_built_in_command)(&format, &list_args, &value, &err);
  json_str_result(t, ok, &value, &err);
  extension_list_string_t all;
  // Asked last, so the list reflects both registrations and the removal.
  HOST(get_all_commands)(true, &all);
  json_key(t, "all");
  json_strings(t, &all);
  text_put(t, "}");
}

static void tour_editor(text_t* t) {
  str_t value, err, uri = lit("file:///w/a.txt"), other = lit("file:///w/b.txt");
  range_t range = {{1, 0}, {1, 4}};
  json_open(t, "{");
  json_key(t, "uri");
  json_maybe(t, HOST(get_active_text_editor_uri)(&value), &value);
  json_key(t, "language");
  json_maybe(t, HOST(get_active_text_editor_language_id)(&value), &value);
  extension_list_string_t visible;
  HOST(get_visible_text_editors)(&visible);
  json_key(t, "visible");
  json_strings(t, &visible);
  range_t selection;
  json_key(t, "selection");
  // Only whether there is a selection is recorded; its coordinates are not used. The two range
  // queries below likewise record just their lengths, and `ranges` is reused once its length is
  // written.
  json_bool(t, HOST(get_active_text_editor_selection)(&selection));
  HOST(list_range_t) ranges;
  HOST(get_active_text_editor_selections)(&ranges);
  json_key(t, "selections");
  json_u64(t, ranges.len);
  HOST(get_active_text_editor_visible_ranges)(&ranges);
  json_key(t, "visible-ranges");
  json_u64(t, ranges.len);
  uint32_t column = 0;
  // `column` counts only when the host reports one; otherwise null is written, so a missing column
  // cannot be mistaken for 0.
  bool has_column = HOST(get_active_text_editor_view_column)(&column);
  json_key(t, "view-column");
  json_opt_u32(t, has_column, column);
  json_key(t, "results");
  // Eight results follow in call order. show_text_document returns nothing and so has no entry:
  // the fifth result belongs to show_text_document_at.
  json_open(t, "[");
  json_void_result(t, HOST(set_text_editor_selection)(&uri, &range, &err), &err);
  // Holds a single range, so the plural call is given the same selection as the singular one
  // before it.
  HOST(list_range_t) two = {&range, 1};
  json_void_result(t, HOST(set_text_editor_selections)(&uri, &two, &err), &err);
  json_void_result(t, HOST(reveal_range)(&uri, &range, 2, &err), &err);
  str_t snippet = lit("for ($1) {}");
  json_void_result(t, HOST(insert_snippet)(&uri, &snippet, &range, &err), &err);
  HOST(show_text_document)(&uri);
  json_void_result(t, HOST(show_text_document_at)(&uri, &range, false, &err), &err);
  str_t title = lit("a vs b");
  json_void_result(t, HOST(diff_editor_open)(&uri, &other, &title, &err), &err);
  // Runs after the calls that show documents, so it closes whatever they made active. The
  // decoration call below names its document by URI and does not depend on the active editor.
  json_void_result(t, HOST(close_active_editor)(&err), &err);
  CT(decoration_options) decoration;
  memset(&decoration, 0, sizeof decoration);
  HOST(list_decoration_options_t) decorations = {&decoration, 1};
  // The decoration type is the fixed number 1, not a handle this script obtained.
  json_void_result(t, HOST(set_decorations)(&uri, 1, &decorations, &err), &err);
  text_put(t, "]}");
}

static void tour_languages(text_t* t) {
  extension_list_string_t languages;
  // Fetched before the configurations are registered, so the list does not depend on what they do.
  HOST(get_languages)(&languages);
  CT(language_configuration) config;
  memset(&config, 0, sizeof config);
  config.language_id = lit("toy");
  uint64_t handle = 0;
  str_t err;
  json_open(t, "{");
  json_key(t, "languages");
  json_strings(t, &languages);
  json_key(t, "handles");
  json_open(t, "[");
  bool ok = HOST(register_language_configuration)(&config, &handle, &err);
  json_u64_result(t, ok, handle, &err);
  // The struct is reused for the second registration, and so is `handle`; each handle is written
  // to the JSON before the next call replaces it.
  config.language_id = lit("other");
  ok = HOST(register_language_configuration)(&config, &handle, &err);
  json_u64_result(t, ok, handle, &err);
  text_put(t, "]}");
  // Uses the fixed number 1, since `handle` holds the later registration by now. 99 is again a
  // number the script was not given.
  HOST(unregister_language_configuration)(1);
  HOST(unregister_language_configuration)(99);
}

static void tour_scm(text_t* t) {
  str_t git = lit("git"), git_label = lit("Git"), root = lit("file:///w"), hg = lit("hg"), hg_label = lit("Hg");
  str_t changes = lit("changes"), changes_label = lit("Changes"), err, value;
  // All handles start at 0, so if a creation is refused the later calls pass a defined number
  // instead of garbage.
  uint64_t first = 0, group = 0, second = 0;
  json_open(t, "{");
  json_key(t, "handles");
  json_open(t, "[");
  bool ok = HOST(scm_create_source_control)(&git, &git_label, &root, &first, &err);
  json_u64_result(t, ok, first, &err);
  ok = HOST(scm_create_resource_group)(first, &changes, &changes_label, &group, &err);
  json_u64_result(t, ok, group, &err);
  ok = HOST(scm_create_source_control)(&hg, &hg_label, NULL, &second, &err);
  json_u64_result(t, ok, second, &err);
  text_put(t, "]");
  json_key(t, "input");
  json_open(t, "[");
  // The input box is read four times: before it is set, after it is set, after its source control
  // is disposed, and for the number 99. This call has no success flag, so the text is written as
  // it comes.
  HOST(scm_get_input_box_value)(first, &value);
  json_str(t, &value);
  str_t message = lit("commit message");
  HOST(scm_set_input_box_value)(first, &message);
  HOST(scm_get_input_box_value)(first, &value);
  json_str(t, &value);
  HOST(scm_set_count)(first, 5);
  HOST(scm_set_count)(second, 7);
  str_t template_ = lit("template");
  HOST(scm_set_commit_template)(first, &template_);
  // The group goes before the source control it belongs to, then the control itself; the read that
  // follows shows what is left of the input text.
  HOST(scm_dispose_resource_group)(group);
  HOST(scm_dispose)(first);
  HOST(scm_get_input_box_value)(first, &value);
  json_str(t, &value);
  HOST(scm_get_input_box_value)(99, &value);
  json_str(t, &value);
  HOST(scm_set_input_box_value)(99, &message);
  HOST(scm_set_count)(99, 1);
  text_put(t, "]");
  HOST(list_tuple2_string_list_scm_resource_state_t) groups = {NULL, 0};
  json_key(t, "groups");
  // Uses the second source control because the first is disposed by now. The list is empty, so the
  // call gives it no groups.
  ok = HOST(scm_set_resource_groups)(second, &groups, &err);
  json_void_result(t, ok, &err);
  text_put(t, "}");
}

static void tour_tasks(text_t* t) {
  str_t npm = lit("npm"), make = lit("make"), err;
  uint64_t handle = 0;
  json_open(t, "{");
  json_key(t, "providers");
  json_open(t, "[");
  bool ok = HOST(register_task_provider)(&npm, &handle, &err);
  json_u64_result(t, ok, handle, &err);
  ok = HOST(register_task_provider)(&make, &handle, &err);
  json_u64_result(t, ok, handle, &err);
  text_put(t, "]");
  // One provider is taken back by the fixed number 1 before tasks are fetched; `handle` holds the
  // second provider's answer at this point.
  HOST(unregister_task_provider)(1);
  CT(task)
  task = {lit("build"),     lit("Build"), lit("make"), none_str(), false, ORBIN_EXTENSION_COMMON_TYPES_TASK_KIND_SHELL,
          some_lit("make"), {NULL, 0}};
  json_key(t, "execute");
  // From here on `handle` means the execution and no longer a provider, and terminate uses it to
  // stop the task just started.
  ok = HOST(execute_task)(&task, &handle, &err);
  json_u64_result(t, ok, handle, &err);
  json_key(t, "terminate");
  ok = HOST(terminate_task_execution)(handle, &err);
  json_void_result(t, ok, &err);
  HOST(list_task_t) tasks;
  json_key(t, "fetched");
  json_open(t, "[");
  // Null means no filter, so tasks of any type are asked for; the second fetch is limited to
  // "npm". Only the two counts are recorded.
  HOST(fetch_tasks)(NULL, &tasks);
  json_u64(t, tasks.len);
  HOST(fetch_tasks)(&npm, &tasks);
  json_u64(t, tasks.len);
  text_put(t, "]}");
}

static void tour_debug(text_t* t) {
  str_t node = lit("node"), py = lit("py"), python = lit("python"), err;
  str_t ab[2] = {lit("a"), lit("b")}, m[1] = {lit("-m")};
  // The lists borrow the arrays above and cover three sizes: two arguments, none and one.
  extension_list_string_t two = {ab, 2}, none = {NULL, 0}, one = {m, 1};
  uint64_t handle = 0;
  json_open(t, "{");
  json_key(t, "descriptors");
  json_open(t, "[");
  bool ok = HOST(register_debug_adapter_descriptor)(&node, &node, &two, &handle, &err);
  json_u64_result(t, ok, handle, &err);
  // Same type and same command as before but without arguments, so the answer shows how the host
  // handles a second registration for one type.
  ok = HOST(register_debug_adapter_descriptor)(&node, &node, &none, &handle, &err);
  json_u64_result(t, ok, handle, &err);
  ok = HOST(register_debug_adapter_descriptor)(&py, &python, &one, &handle, &err);
  json_u64_result(t, ok, handle, &err);
  text_put(t, "]");
  HOST(unregister_debug_adapter_descriptor)(3);
  CT(debug_configuration)
  config = {lit("Launch app"), lit("launch"), lit("node"), {NULL, 0}, {NULL, 0}, none_str(), false};
  json_key(t, "session");
  // Replaces the descriptor handle with that of the session, which the stop call needs.
  ok = HOST(start_debug_session)(&config, &handle, &err);
  json_u64_result(t, ok, handle, &err);
  json_key(t, "stop");
  ok = HOST(stop_debug_session)(handle, &err);
  json_void_result(t, ok, &err);
  CT(source_breakpoint) bps[2];
  // Zeroing leaves all optional parts of both breakpoints absent, so only the id and the document
  // have to be filled in.
  memset(bps, 0, sizeof bps);
  bps[0].bp.id = lit("b1");
  bps[0].uri = lit("file:///w/a.js");
  bps[1].bp.id = lit("b2");
  bps[1].uri = lit("file:///w/b.js");
  HOST(list_source_breakpoint_t) list = {bps, 2};
  json_key(t, "add");
  ok = HOST(add_breakpoints)(&list, &err);
  json_void_result(t, ok, &err);
  str_t ids[1] = {lit("b1")};
  extension_list_string_t remove = {ids, 1};
  json_key(t, "remove");
  ok = HOST(remove_breakpoints)(&remove, &err);
  json_void_result(t, ok, &err);
  HOST(list_source_breakpoint_t) stored;
  HOST(get_breakpoints)(&stored);
  // Two were added and b1 was removed, so starting from an empty host the count is 2 - 1 = 1, with
  // b2 left.
  json_key(t, "breakpoints");
  json_u64(t, stored.len);
  text_put(t, "}");
}

static void tour_notebooks(text_t* t) {
  str_t first = lit("file:///w/one.ipynb"), second = lit("file:///w/two.ipynb"), err, value = lit("print(2)");
  str_t python = lit("python");
  uint64_t handle = 0;
  json_open(t, "{");
  json_key(t, "handles");
  json_open(t, "[");
  bool ok = HOST(notebook_open_document)(&first, &handle, &err);
  json_u64_result(t, ok, handle, &err);
  ok = HOST(notebook_open_document)(&second, &handle, &err);
  json_u64_result(t, ok, handle, &err);
  text_put(t, "]");
  json_key(t, "close");
  // Closes notebook 1 by number, and the calls below work on 2. They fit the two opened above when
  // the host numbers its handles from 1.
  ok = HOST(notebook_close_document)(1, &err);
  json_void_result(t, ok, &err);
  HOST(list_notebook_cell_t) cells;
  HOST(notebook_get_cells)(2, &cells);
  json_key(t, "cells");
  json_u64(t, cells.len);
  CT(notebook_cell_output) output;
  json_key(t, "output-items");
  // `output` is filled only on success, so its item count is read in that branch alone and the
  // error is written otherwise.
  if (HOST(notebook_execute_cell)(2, 3, &output, &err)) {
    json_u64(t, output.items.len);
  } else {
    json_err(t, &err);
  }
  json_key(t, "edits");
  json_open(t, "[");
  // The three edits are numbered against the notebook as the previous one left it, so their order
  // matters: change cell 0, insert at 1, then delete cell 0.
  json_void_result(t, HOST(notebook_apply_edit)(2, 0, &value, &err), &err);
  json_void_result(t, HOST(notebook_insert_cell)(2, 1, 1, &python, &value, &err), &err);
  json_void_result(t, HOST(notebook_delete_cell)(2, 0, &err), &err);
  text_put(t, "]}");
}

// Id and label both borrow `id`, so it has to outlive the item; the callers pass literals. The
// remaining fields are zero, meaning absent or empty.
static CT(test_item) test_item(const char* id) {
  CT(test_item) item;
  memset(&item, 0, sizeof item);
  item.id = lit(id);
  item.label = lit(id);
  return item;
}

static void tour_tests(text_t* t) {
  str_t id = lit("ctl"), label = lit("Tests"), other = lit("other"), err;
  uint64_t controller = 0, other_controller = 0, run = 0, loose_run = 0;
  json_open(t, "{");
  json_key(t, "controllers");
  json_open(t, "[");
  bool ok = HOST(test_controller_create)(&id, &label, &controller, &err);
  json_u64_result(t, ok, controller, &err);
  ok = HOST(test_controller_create)(&other, &other, &other_controller, &err);
  json_u64_result(t, ok, other_controller, &err);
  text_put(t, "]");
  // Disposed before any item is added, so the calls below work with the first controller only.
  HOST(test_controller_dispose)(other_controller);
  CT(test_item) items[2] = {test_item("a"), test_item("b")};
  // `stray` shares the same array but stops after the first item. It is sent to controller 99,
  // which this script did not create, while `list` goes to the real one.
  HOST(list_test_item_t) list = {items, 2}, stray = {items, 1};
  json_key(t, "add");
  json_open(t, "[");
  json_void_result(t, HOST(test_controller_add_items)(controller, &list, &err), &err);
  json_void_result(t, HOST(test_controller_add_items)(99, &stray, &err), &err);
  text_put(t, "]");
  str_t name = lit("run 1");
  json_key(t, "runs");
  json_open(t, "[");
  ok = HOST(test_run_create)(controller, &name, &run, &err);
  json_u64_result(t, ok, run, &err);
  // Tries a run without a name for a controller number that was not handed out above; its handle
  // has a variable of its own, so `run` stays intact for the reports.
  ok = HOST(test_run_create)(42, NULL, &loose_run, &err);
  json_u64_result(t, ok, loose_run, &err);
  // The answer is complete here: the reports below return nothing, so their effects are seen only
  // on the host's side.
  text_put(t, "]}");
  str_t a = lit("a"), b = lit("b"), c = lit("c"), d = lit("d"), e = lit("e"), boom = lit("boom"), crash = lit("crash");
  uint64_t twelve = 12, thirty = 30;
  // One outcome each: a passes with 12, b fails with 30, c errors without a duration and d is
  // skipped. Only a is announced as started, and c and d were not among the items added.
  HOST(test_run_started)(run, &a);
  HOST(test_run_passed)(run, &a, &twelve);
  HOST(test_run_failed)(run, &b, &boom, &thirty);
  HOST(test_run_errored)(run, &c, &crash, NULL);
  HOST(test_run_skipped)(run, &d);
  HOST(test_run_end)(run);
  // Comes after the end on purpose, to show what a late result for e does to a finished run. The
  // last two calls use a run number the script did not get.
  HOST(test_run_passed)(run, &e, NULL);
  HOST(test_run_started)(99, &a);
  HOST(test_run_end)(99);
}

static void tour_environment(text_t* t, const str_t* clipboard) {
  str_t value, err;
  json_open(t, "{");
  // `value` is reused through the whole script, so each answer is written to the JSON before the
  // next call overwrites it.
  HOST(env_app_name)(&value);
  json_key(t, "app-name");
  json_str(t, &value);
  HOST(env_app_root)(&value);
  json_key(t, "app-root");
  json_str(t, &value);
  HOST(env_language)(&value);
  json_key(t, "language");
  json_str(t, &value);
  HOST(env_machine_id)(&value);
  json_key(t, "machine-id");
  json_str(t, &value);
  json_key(t, "session-ids");
  json_open(t, "[");
  // Asked twice in a row so the two entries show whether the id stays the same within a session.
  HOST(env_session_id)(&value);
  json_str(t, &value);
  HOST(env_session_id)(&value);
  json_str(t, &value);
  text_put(t, "]");
  json_key(t, "shell");
  json_maybe(t, HOST(env_shell)(&value), &value);
  json_key(t, "remote-name");
  json_maybe(t, HOST(env_remote_name)(&value), &value);
  json_key(t, "new-install");
  json_bool(t, HOST(env_is_new_app_install)());
  json_key(t, "clipboard-read");
  // Read before the write below, so the answer is what the clipboard held earlier and not the text
  // passed to this command.
  bool ok = HOST(env_clipboard_read_text)(&value, &err);
  json_str_result(t, ok, &value, &err);
  json_key(t, "clipboard-write");
  ok = HOST(env_clipboard_write_text)((str_t*)clipboard, &err);
  json_void_result(t, ok, &err);
  HOST(get_extension_id)(&value);
  json_key(t, "id");
  json_str(t, &value);
  HOST(get_extension_path)(&value);
  json_key(t, "path");
  json_str(t, &value);
  HOST(get_extension_version)(&value);
  json_key(t, "version");
  json_str(t, &value);
  HOST(get_extension_global_storage_path)(&value);
  json_key(t, "global-storage");
  json_str(t, &value);
  HOST(get_extension_workspace_storage_path)(&value);
  json_key(t, "workspace-storage");
  json_str(t, &value);
  HOST(get_extension_log_path)(&value);
  json_key(t, "log-path");
  json_str(t, &value);
  str_t other = lit("acme.other");
  // Both questions are about another extension and not this one. The exports are optional, so an
  // extension without them gives null.
  json_key(t, "active");
  json_bool(t, HOST(is_extension_active)(&other));
  json_key(t, "exports");
  json_maybe(t, HOST(get_extension_exports)(&other, &value), &value);
  text_put(t, "}");
}

static void tour_telemetry(text_t* t) {
  str_t name = lit("opened");
  // Property values are strings, so the size is sent as "3". The list only borrows this array for
  // the length of the call.
  extension_tuple2_string_string_t props[2] = {{lit("kind"), lit("file")}, {lit("size"), lit("3")}};
  extension_list_tuple2_string_string_t list = {props, 2};
  HOST(telemetry_send_event)(&name, &list);
  json_null(t);
}

bool EXPORT(execute_command)(str_t* name, str_t* args, str_t* ret, str_t* err) {
  text_t t = {0};
  if (str_is(name, "seen")) {
    // Copies the note and leaves `seen` as it is, so the command can be repeated with the same
    // answer.
    text_put_n(&t, seen.p, seen.len);
  } else if (str_is(name, "messages")) {
    tour_messages(&t);
  } else if (str_is(name, "output")) {
    tour_output(&t);
  } else if (str_is(name, "diagnostics")) {
    // Only this group, "secrets" and "environment" use the arguments: as the variant, the secret
    // to store and the clipboard text. The others ignore them.
    tour_diagnostics(&t, args);
  } else if (str_is(name, "configuration")) {
    tour_configuration(&t);
  } else if (str_is(name, "state")) {
    tour_state(&t);
  } else if (str_is(name, "secrets")) {
    tour_secrets(&t, args);
  } else if (str_is(name, "status-bar")) {
    tour_status_bar(&t);
  } else if (str_is(name, "progress")) {
    tour_progress(&t);
  } else if (str_is(name, "windows")) {
    tour_windows(&t);
  } else if (str_is(name, "commands")) {
    tour_commands(&t);
  } else if (str_is(name, "editor")) {
    tour_editor(&t);
  } else if (str_is(name, "languages")) {
    tour_languages(&t);
  } else if (str_is(name, "scm")) {
    tour_scm(&t);
  } else if (str_is(name, "tasks")) {
    tour_tasks(&t);
  } else if (str_is(name, "debug")) {
    tour_debug(&t);
  } else if (str_is(name, "notebooks")) {
    tour_notebooks(&t);
  } else if (str_is(name, "tests")) {
    tour_tests(&t);
  } else if (str_is(name, "environment")) {
    tour_environment(&t, args);
  } else if (str_is(name, "telemetry")) {
    tour_telemetry(&t);
  } else {
    // An unknown name is the one way this command fails. A host call refused inside a group is
    // part of that group's JSON, and the command still succeeds.
    text_put(&t, "unknown group ");
    text_put_str(&t, name);
    *err = text_take(&t);
    return false;
  }
  *ret = text_take(&t);
  return true;
}
