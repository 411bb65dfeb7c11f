// The host-call driver: `execute-command(name, args)` calls the host function `name` with fixed
// values (chosen by `args` where a function has variants) and answers what the host returned,
// as JSON: {"ok": value} / {"err": text} for results, the value itself otherwise.
#include "guest.h"

// Each command runs one handler, picked by exact name, that fills its arguments in local
// variables, calls the host and writes the answer as JSON into a shared text buffer. The send
// handlers pass fixed sample values and the receive handlers print the structures that come back.
// When the host reports an error, the text goes into the JSON and the command still succeeds; only
// an unknown name makes the command itself fail. Closing brackets go through text_put because the
// JSON helpers would put a comma before them.
typedef CT(range) range_t;

// Takes the start line and character, then the end line and character. The initializer is
// positional, so it relies on the field order of the bindings' type.
static range_t make_range(uint32_t l1, uint32_t c1, uint32_t l2, uint32_t c2) {
  range_t r = {{l1, c1}, {l2, c2}};
  return r;
}

// ---- JSON of what comes back

static void json_range(text_t* t, const range_t* r) {
  // The range 1, 2, 3, 4 comes out as
  // {"start":{"line":1,"character":2},"end":{"line":3,"character":4}}. The final "}}" closes the
  // end position and the range together.
  json_open(t, "{");
  json_key(t, "start");
  json_open(t, "{");
  json_key(t, "line");
  json_u64(t, r->start.line);
  json_key(t, "character");
  json_u64(t, r->start.character);
  text_put(t, "}");
  json_key(t, "end");
  json_open(t, "{");
  json_key(t, "line");
  json_u64(t, r->end.line);
  json_key(t, "character");
  json_u64(t, r->end.character);
  text_put(t, "}}");
}

// Writes bytes as an array of numbers, so 0, 127, 255 gives [0,127,255]. Data that is not UTF-8
// therefore still yields valid JSON, which a JSON string of the raw bytes would not.
static void json_bytes(text_t* t, const extension_list_u8_t* l) {
  json_open(t, "[");
  for (size_t i = 0; i < l->len; ++i) json_u64(t, l->ptr[i]);
  text_put(t, "]");
}

static void json_task(text_t* t, const CT(task) * task) {
  // Indexed directly by the task kind, so the order must follow the enum's values and the kind
  // must be below 3.
  static const char* kinds[] = {"shell", "process", "custom"};
  json_open(t, "{");
  json_key(t, "id");
  json_str(t, &task->id);
  json_key(t, "name");
  json_str(t, &task->name);
  json_key(t, "source");
  json_str(t, &task->source);
  json_key(t, "detail");
  // An absent detail is written as null instead of dropping the key, so a reader can tell it from
  // an empty string.
  json_opt_str(t, &task->detail);
  json_key(t, "is-background");
  json_bool(t, task->is_background);
  json_key(t, "kind");
  json_text(t, kinds[task->kind]);
  json_key(t, "command");
  json_opt_str(t, &task->command);
  json_key(t, "args");
  json_strings(t, &task->args);
  text_put(t, "}");
}

static void json_cell(text_t* t, const CT(notebook_cell) * cell) {
  // Same scheme as the task kinds: the position in this table is the enum value, 0 for markup and
  // 1 for code.
  static const char* kinds[] = {"markup", "code"};
  json_open(t, "{");
  json_key(t, "index");
  json_u64(t, cell->index);
  json_key(t, "kind");
  json_text(t, kinds[cell->kind]);
  json_key(t, "language-id");
  json_str(t, &cell->language_id);
  json_key(t, "value");
  json_str(t, &cell->value);
  json_key(t, "metadata");
  // The metadata becomes an array of [key, value] pairs, not an object, which keeps the order the
  // host sent and any repeated keys.
  json_pairs(t, &cell->metadata);
  text_put(t, "}");
}

static void json_output(text_t* t, const CT(notebook_cell_output) * output) {
  json_open(t, "{");
  json_key(t, "items");
  json_open(t, "[");
  // Each item pairs its mime type with its bytes as numbers. With no items the loop writes nothing
  // and the result is {"items":[]}.
  for (size_t i = 0; i < output->items.len; ++i) {
    json_open(t, "{");
    json_key(t, "mime");
    json_str(t, &output->items.ptr[i].mime);
    json_key(t, "data");
    json_bytes(t, &output->items.ptr[i].data);
    text_put(t, "}");
  }
  text_put(t, "]}");
}

static void json_source_breakpoint(text_t* t, const CT(source_breakpoint) * b) {
  json_open(t, "{");
  json_key(t, "bp");
  // The common breakpoint fields stay in a nested object, as in the bindings' struct, and the
  // source position follows outside it.
  json_open(t, "{");
  json_key(t, "id");
  json_str(t, &b->bp.id);
  json_key(t, "enabled");
  json_bool(t, b->bp.enabled);
  json_key(t, "condition");
  json_opt_str(t, &b->bp.condition);
  json_key(t, "hit-condition");
  json_opt_str(t, &b->bp.hit_condition);
  json_key(t, "log-message");
  json_opt_str(t, &b->bp.log_message);
  text_put(t, "}");
  json_key(t, "uri");
  json_str(t, &b->uri);
  json_key(t, "line");
  json_u64(t, b->line);
  json_key(t, "character");
  // The character is an optional number, so it needs its own branch: null means no character was
  // given, while 0 is a real column.
  if (b->character.is_some) {
    json_u64(t, b->character.val);
  } else {
    json_null(t);
  }
  text_put(t, "}");
}

static void json_quick_pick_item(text_t* t, const CT(quick_pick_item) * item) {
  json_open(t, "{");
  json_key(t, "label");
  json_str(t, &item->label);
  json_key(t, "description");
  json_opt_str(t, &item->description);
  json_key(t, "detail");
  json_opt_str(t, &item->detail);
  json_key(t, "picked");
  json_bool(t, item->picked);
  json_key(t, "always-show");
  json_bool(t, item->always_show);
  text_put(t, "}");
}

// ---- values sent to the host

static CT(decoration_render_options) render_options_full(void) {
  CT(decoration_render_options) o;
  // Zeroing makes every option absent, because is_some becomes false. Only the fields assigned
  // below reach the host as present.
  memset(&o, 0, sizeof o);
  o.background_color = some_lit("#101010");
  o.border_radius = some_lit("2px");
  o.overview_ruler_color = some_lit("red");
  o.before.is_some = true;
  o.before.val.content_text = some_lit("<");
  o.before.val.margin = some_lit("0 1px");
  o.after.is_some = true;  // an attachment with nothing set
  // Returning the struct by value is fine for its strings: they point at literals, which outlive
  // this function.
  return o;
}

static void send_workspace_edit_entries(text_t* t) {
  CT(text_edit) edit = {make_range(1, 2, 3, 4), lit("new text")};
  // The first entry carries edits and all three option records although its kind is a rename; the
  // second has only a kind and a uri, so its other parts arrive empty or absent.
  CT(workspace_edit_entry) entries[2];
  memset(entries, 0, sizeof entries);
  entries[0].kind = ORBIN_EXTENSION_COMMON_TYPES_WORKSPACE_EDIT_KIND_RENAME_FILE;
  entries[0].uri = lit("file:///w/old.txt");
  entries[0].new_uri = some_lit("file:///w/new.txt");
  // The list borrows the local edit, which has to stay alive until the host call below has
  // returned.
  entries[0].edits.ptr = &edit;
  entries[0].edits.len = 1;
  entries[0].create_options.is_some = true;
  // The two flags differ in each of the three option records, so a host that swapped them would
  // see different values.
  entries[0].create_options.val = (CT(file_create_options)){true, false};
  entries[0].delete_options.is_some = true;
  entries[0].delete_options.val = (CT(file_delete_options)){false, true};
  entries[0].rename_options.is_some = true;
  entries[0].rename_options.val = (CT(file_create_options)){false, true};
  entries[1].kind = ORBIN_EXTENSION_COMMON_TYPES_WORKSPACE_EDIT_KIND_TEXT_EDIT;
  entries[1].uri = lit("file:///w/empty.txt");
  HOST(list_workspace_edit_entry_t) list = {entries, 2};
  bool ok_value = false;
  str_t err;
  // The return value says whether the call worked, and ok_value is what the host answered. A
  // refused edit can therefore read {"ok":false}, which is not the same as {"err":...}.
  if (!HOST(apply_workspace_edit_entries)(&list, &ok_value, &err)) {
    json_err(t, &err);
    return;
  }
  json_ok_open(t);
  json_bool(t, ok_value);
  text_put(t, "}");
}

static void send_language_configuration(text_t* t, const str_t* variant) {
  CT(language_configuration) config;
  memset(&config, 0, sizeof config);
  config.language_id = lit("toy");
  // The brackets and the rule are declared outside the branch because config keeps pointers to
  // them until the host call. Inside the branch they would be gone by then.
  CT(bracket_pair) brackets[2] = {{lit("("), lit(")")}, {lit("{"), lit("}")}};
  CT(on_enter_rule) rule = {lit("^\\s*//"), none_str(), 1, some_lit("// "), none_str()};
  // Any variant other than "full" sends just the language id, with every optional part absent and
  // both lists empty.
  if (str_is(variant, "full")) {
    config.comments.is_some = true;
    config.comments.val = (CT(comment_rule)){some_lit("//"), some_lit("/*"), some_lit("*/")};
    config.brackets.ptr = brackets;
    config.brackets.len = 2;
    config.word_pattern = some_lit("\\w+");
    config.indent_rules.is_some = true;
    config.indent_rules.val = (CT(indentation_rules)){lit("\\{$"), lit("^\\}")};
    config.on_enter_rules.ptr = &rule;
    config.on_enter_rules.len = 1;
  }
  uint64_t handle = 0;
  str_t err;
  bool ok = HOST(register_language_configuration)(&config, &handle, &err);
  // The handle is used only when ok is true; otherwise the error text is written and the 0 is
  // ignored.
  json_u64_result(t, ok, handle, &err);
}

static void send_decoration_type(text_t* t, const str_t* variant) {
  CT(decoration_render_options) options;
  memset(&options, 0, sizeof options);
  if (str_is(variant, "full")) options = render_options_full();
  // This host function has no error result, so the number it returns is written bare, without an
  // "ok" wrapper.
  json_u64(t, HOST(create_decoration_type)(&options));
}

static void send_decorations(text_t* t) {
  CT(decoration_options) decorations[2];
  memset(decorations, 0, sizeof decorations);
  // The first decoration has only a range, the second also a hover message and its own render
  // options, so one list covers both the sparse and the filled form.
  decorations[0].range = make_range(0, 0, 0, 5);
  decorations[1].range = make_range(2, 1, 2, 3);
  decorations[1].hover_message = some_lit("hover");
  decorations[1].render_options.is_some = true;
  decorations[1].render_options.val = render_options_full();
  HOST(list_decoration_options_t) list = {decorations, 2};
  str_t uri = lit("file:///w/a.txt");
  str_t err;
  // The list points into the local array, so its length must match the array's two elements.
  bool ok = HOST(set_decorations)(&uri, 7, &list, &err);
  json_void_result(t, ok, &err);
}

static void send_resource_groups(text_t* t, const str_t* variant) {
  CT(scm_resource_state) states[2];
  memset(states, 0, sizeof states);
  states[0].uri = lit("file:///w/a.txt");
  states[0].state = ORBIN_EXTENSION_COMMON_TYPES_SCM_RESOURCE_STATUS_CONFLICTING;
  states[0].decorations.is_some = true;
  // Only the first state has decorations, and among them one text is left absent. The second state
  // keeps the zeroed value, which means no decorations at all.
  states[0].decorations.val = (CT(scm_resource_decorations)){true, false, some_lit("merge"), none_str(), some_lit("!")};
  states[1].uri = lit("file:///w/b.txt");
  // Out of range on request: the host cannot read the value, so the call traps.
  states[1].state = str_is(variant, "status-12") ? 12 : ORBIN_EXTENSION_COMMON_TYPES_SCM_RESOURCE_STATUS_INDEX_ADDED;
  // The second group has no states and is passed as a null pointer with length 0, the form an
  // empty list takes here.
  HOST(tuple2_string_list_scm_resource_state_t) groups[2] = {{lit("changes"), {states, 2}}, {lit("staged"), {NULL, 0}}};
  HOST(list_tuple2_string_list_scm_resource_state_t) list = {groups, 2};
  str_t err;
  bool ok = HOST(scm_set_resource_groups)(3, &list, &err);
  json_void_result(t, ok, &err);
}

static void send_debug_session(text_t* t) {
  str_t args[2] = {lit("--port"), lit("9229")};
  // The environment travels as a list of name and value pairs. This array and the argument array
  // are borrowed by the configuration, so both must outlive the call.
  extension_tuple2_string_string_t env[2] = {{lit("A"), lit("1")}, {lit("EMPTY"), lit("")}};
  CT(debug_configuration)
  config = {lit("Launch"), lit("launch"), lit("node"), {args, 2}, {env, 2}, some_lit("main.js"), true};
  uint64_t session = 0;
  str_t err;
  bool ok = HOST(start_debug_session)(&config, &session, &err);
  json_u64_result(t, ok, session, &err);
}

static void send_task(text_t* t) {
  // The task holds a pointer to this array and a length of 1; adding an argument means changing
  // both.
  str_t args[1] = {lit("-j4")};
  CT(task)
  task = {lit("build"),     lit("Build"), lit("make"), none_str(), true, ORBIN_EXTENSION_COMMON_TYPES_TASK_KIND_PROCESS,
          some_lit("make"), {args, 1}};
  uint64_t execution = 0;
  str_t err;
  bool ok = HOST(execute_task)(&task, &execution, &err);
  json_u64_result(t, ok, execution, &err);
}

static void send_breakpoints(text_t* t) {
  CT(source_breakpoint) bps[2];
  memset(bps, 0, sizeof bps);
  bps[0].bp.id = lit("b1");
  bps[0].bp.enabled = true;
  bps[0].uri = lit("file:///w/a.js");
  bps[0].line = 10;
  // The second breakpoint sets the condition, hit condition and log message that the first leaves
  // absent, and is disabled where the first is enabled.
  bps[1].bp = (CT(breakpoint)){lit("b2"), false, some_lit("x > 1"), some_lit("3"), some_lit("x={x}")};
  bps[1].uri = lit("file:///w/b.js");
  bps[1].line = 0;
  // The flag is what makes the character present; a value stored without it would be read as
  // absent.
  bps[1].character.is_some = true;
  bps[1].character.val = 4;
  HOST(list_source_breakpoint_t) list = {bps, 2};
  str_t err;
  bool ok = HOST(add_breakpoints)(&list, &err);
  json_void_result(t, ok, &err);
}

static void send_diagnostics(text_t* t) {
  CT(diagnostic)
  diagnostics[2] = {
      {make_range(0, 1, 0, 2), lit("unused"), ORBIN_EXTENSION_COMMON_TYPES_DIAGNOSTIC_SEVERITY_HINT, none_str(),
       none_str()},
      {make_range(3, 0, 4, 0), lit("broken"), ORBIN_EXTENSION_COMMON_TYPES_DIAGNOSTIC_SEVERITY_ERROR, some_lit("toy"),
       some_lit("E1")},
  };
  HOST(list_diagnostic_t) list = {diagnostics, 2};
  str_t uri = lit("file:///w/a.txt");
  HOST(publish_diagnostics)(&uri, &list);
  // Publishing returns nothing, so null only shows that the call came back.
  json_null(t);
}

static void send_bytes(text_t* t) {
  // The values include a zero byte and both sides of the 127/128 boundary. The explicit length
  // carries them all, where a terminated string would end at the first byte.
  uint8_t data[5] = {0, 1, 127, 128, 255};
  extension_list_u8_t bytes = {data, 5};
  str_t path = lit("/w/data.bin");
  str_t err;
  bool ok = HOST(write_file_bytes)(&path, &bytes, &err);
  json_void_result(t, ok, &err);
}

static void send_info_message(text_t* t, const str_t* variant) {
  // 0xFF cannot occur in UTF-8, so this text is invalid in its last byte. There is no terminator,
  // which is why the length comes from sizeof.
  static uint8_t invalid[] = {'b', 'a', 'd', 0xFF};
  str_t message = lit("hello");
  if (str_is(variant, "invalid-utf8")) message = (str_t){invalid, sizeof invalid};
  HOST(show_info_message)(&message);
  json_null(t);
}

static void send_quick_pick(text_t* t) {
  CT(quick_pick_item)
  items[2] = {{lit("one"), some_lit("first"), none_str(), true, false},
              {lit("two"), none_str(), some_lit("second"), false, true}};
  HOST(list_quick_pick_item_t) list = {items, 2};
  CT(quick_pick_options) options = {some_lit("Pick"), none_str(), true, false, true, false};
  HOST(list_quick_pick_item_t) picked;
  HOST(show_quick_pick)(&list, &options, &picked);
  json_open(t, "[");
  // The host fills picked, and only the items it returned are printed; an empty selection gives
  // [].
  for (size_t i = 0; i < picked.len; ++i) json_quick_pick_item(t, &picked.ptr[i]);
  text_put(t, "]");
}

static void send_status_bar_item(text_t* t) {
  CT(status_bar_item) item = {lit("status"), lit("$(sync) Ready"), none_str(), some_lit("toy.refresh"), 2, -5};
  HOST(set_status_bar_item)(&item);
  json_null(t);
}

static void send_progress(text_t* t) {
  str_t id = lit("p1");
  double increment = 0.25;
  str_t message = lit("a quarter");
  HOST(report_progress)(&id, &increment, &message);
  // Both values are optional and passed by pointer, where NULL means absent. The first report has
  // an increment and a message, the second has neither for the same id.
  HOST(report_progress)(&id, NULL, NULL);
  json_null(t);
}

// Calls log-info `args` times: the host call benchmark.
static void log_many(text_t* t, const str_t* count) {
  str_t message = lit("tick");
  // A count that is not a decimal number reads as 0, so nothing is logged and the answer is 0.
  uint64_t n = str_to_u64(count);
  for (uint64_t i = 0; i < n; ++i) HOST(log_info)(&message);
  json_u64(t, n);
}

// ---- values received from the host

static void receive_stat(text_t* t, const str_t* path) {
  CT(file_info) info;
  str_t err;
  // The cast drops const only because the binding's parameter is not const. The info is read only
  // after success, since a failure sets the error instead.
  if (!HOST(stat_file)((str_t*)path, &info, &err)) {
    json_err(t, &err);
    return;
  }
  json_ok_open(t);
  json_open(t, "{");
  json_key(t, "file-type");
  json_u64(t, info.file_type);
  json_key(t, "size");
  json_u64(t, info.size);
  json_key(t, "ctime");
  json_u64(t, info.ctime);
  json_key(t, "mtime");
  json_u64(t, info.mtime);
  text_put(t, "}}");
}

static void receive_dir_with_types(text_t* t, const str_t* path) {
  extension_list_tuple2_string_u32_t entries;
  str_t err;
  if (!HOST(list_dir_with_types)((str_t*)path, &entries, &err)) {
    json_err(t, &err);
    return;
  }
  json_ok_open(t);
  json_open(t, "[");
  for (size_t i = 0; i < entries.len; ++i) {
    // Each entry becomes a two-element array, so a name "a.txt" with type 1 reads ["a.txt",1].
    json_open(t, "[");
    json_str(t, &entries.ptr[i].f0);
    json_u64(t, entries.ptr[i].f1);
    text_put(t, "]");
  }
  text_put(t, "]}");
}

static void receive_selection(text_t* t) {
  range_t selection;
  // Here false means there is no selection, not that the call failed, so the answer is null and no
  // error text exists.
  if (HOST(get_active_text_editor_selection)(&selection)) {
    json_range(t, &selection);
  } else {
    json_null(t);
  }
}

static void receive_tasks(text_t* t, const str_t* task_type) {
  HOST(list_task_t) tasks;
  // An empty argument becomes NULL, an absent type, so this command cannot ask the host for a type
  // that is an empty string.
  HOST(fetch_tasks)(task_type->len ? (str_t*)task_type : NULL, &tasks);
  json_open(t, "[");
  for (size_t i = 0; i < tasks.len; ++i) json_task(t, &tasks.ptr[i]);
  text_put(t, "]");
}

static void receive_cells(text_t* t, const str_t* notebook) {
  HOST(list_notebook_cell_t) cells;
  // The argument is the notebook's number in decimal; text that is not a number asks for notebook
  // 0.
  HOST(notebook_get_cells)(str_to_u64(notebook), &cells);
  json_open(t, "[");
  for (size_t i = 0; i < cells.len; ++i) json_cell(t, &cells.ptr[i]);
  text_put(t, "]");
}

static void receive_cell_output(text_t* t) {
  CT(notebook_cell_output) output;
  str_t err;
  // The two numbers are fixed and do not depend on the command's argument. The output is printed
  // only if the call succeeded, as it is not set otherwise.
  if (!HOST(notebook_execute_cell)(1, 2, &output, &err)) {
    json_err(t, &err);
    return;
  }
  json_ok_open(t);
  json_output(t, &output);
  text_put(t, "}");
}

static void receive_bytes(text_t* t, const str_t* path) {
  extension_list_u8_t bytes;
  str_t err;
  if (!HOST(read_file_bytes)((str_t*)path, &bytes, &err)) {
    json_err(t, &err);
    return;
  }
  json_ok_open(t);
  json_bytes(t, &bytes);
  text_put(t, "}");
}

static void receive_configuration_section(text_t* t, const str_t* section) {
  extension_list_tuple2_string_string_t pairs;
  // There is no error path here: whatever pairs the host gives are printed, and none at all gives
  // [].
  HOST(get_configuration_section)((str_t*)section, &pairs);
  json_pairs(t, &pairs);
}

static void receive_breakpoints(text_t* t) {
  HOST(list_source_breakpoint_t) bps;
  HOST(get_breakpoints)(&bps);
  json_open(t, "[");
  for (size_t i = 0; i < bps.len; ++i) json_source_breakpoint(t, &bps.ptr[i]);
  text_put(t, "]");
}

static void receive_window_state(text_t* t) {
  CT(window_focus_state) state;
  HOST(get_window_state)(&state);
  json_open(t, "{");
  json_key(t, "focused");
  json_bool(t, state.focused);
  text_put(t, "}");
}

bool EXPORT(execute_command)(str_t* name, str_t* args, str_t* ret, str_t* err) {
  text_t t = {0};
  // Names are compared in full, length included, so a longer name that merely begins with a known
  // one falls through to the error at the end.
  if (str_is(name, "apply-workspace-edit-entries")) {
    send_workspace_edit_entries(&t);
  } else if (str_is(name, "register-language-configuration")) {
    send_language_configuration(&t, args);
  } else if (str_is(name, "create-decoration-type")) {
    send_decoration_type(&t, args);
  } else if (str_is(name, "set-decorations")) {
    send_decorations(&t);
  } else if (str_is(name, "scm-set-resource-groups")) {
    send_resource_groups(&t, args);
  } else if (str_is(name, "start-debug-session")) {
    send_debug_session(&t);
  } else if (str_is(name, "execute-task")) {
    send_task(&t);
  } else if (str_is(name, "add-breakpoints")) {
    send_breakpoints(&t);
  } else if (str_is(name, "publish-diagnostics")) {
    send_diagnostics(&t);
  } else if (str_is(name, "write-file-bytes")) {
    send_bytes(&t);
  } else if (str_is(name, "show-info-message")) {
    send_info_message(&t, args);
  } else if (str_is(name, "show-quick-pick")) {
    send_quick_pick(&t);
  } else if (str_is(name, "set-status-bar-item")) {
    send_status_bar_item(&t);
  } else if (str_is(name, "report-progress")) {
    send_progress(&t);
  } else if (str_is(name, "log-info")) {
    log_many(&t, args);
  } else if (str_is(name, "stat-file")) {
    receive_stat(&t, args);
  } else if (str_is(name, "list-dir-with-types")) {
    receive_dir_with_types(&t, args);
  } else if (str_is(name, "get-active-text-editor-selection")) {
    receive_selection(&t);
  } else if (str_is(name, "fetch-tasks")) {
    receive_tasks(&t, args);
  } else if (str_is(name, "notebook-get-cells")) {
    receive_cells(&t, args);
  } else if (str_is(name, "notebook-execute-cell")) {
    receive_cell_output(&t);
  } else if (str_is(name, "read-file-bytes")) {
    receive_bytes(&t, args);
  } else if (str_is(name, "get-configuration-section")) {
    receive_configuration_section(&t, args);
  } else if (str_is(name, "get-breakpoints")) {
    receive_breakpoints(&t);
  } else if (str_is(name, "get-window-state")) {
    receive_window_state(&t);
  } else {
    text_put(&t, "unknown host function ");
    text_put_str(&t, name);
    *err = text_take(&t);
    // Returning false tells the bindings to read err, so ret stays unset on this path.
    return false;
  }
  *ret = text_take(&t);
  // True is returned even when the JSON holds an "err", so callers must look inside the answer to
  // see whether the host function failed.
  return true;
}
