// The hoarder: `execute-command("fill", "COUNT SIZE")` offers every host table that keeps what it
// is given COUNT entries holding SIZE bytes each (log and channel lines, status messages and
// items, progress, diagnostics, configuration, both states, storage, secrets, decoration types,
// source controls and their input boxes, test controllers, items, runs and results, notebooks,
// task providers, debug adapters, language configurations, untitled documents) and answers
// {"kept":K,"refusals":[...]}: K the entries the host answered as kept (of the functions that
// answer at all), and each distinct error text it answered. `execute-command("blank", "COUNT")`
// appends COUNT empty lines to the output channel "blank" and answers "done".
// `execute-command("recall", KEY)` answers {"secret":S,"storage":V}: what the secrets and the
// storage hold under KEY (null when nothing).
#include "guest.h"

typedef struct {
  uint64_t kept;
  str_t refusals[16];
  size_t refusal_count;
} tally_t;

// Counts one answer of a host function with a result; an error is kept once by its text.
static void count(tally_t* tally, bool ok, str_t* err) {
  if (ok) {
    ++tally->kept;
    return;
  }
  for (size_t i = 0; i < tally->refusal_count; ++i) {
    if (tally->refusals[i].len == err->len && memcmp(tally->refusals[i].ptr, err->ptr, err->len) == 0) {
      extension_string_free(err);
      return;
    }
  }
  if (tally->refusal_count < sizeof tally->refusals / sizeof tally->refusals[0])
    tally->refusals[tally->refusal_count++] = *err;
  else
    extension_string_free(err);
}

// "{prefix}{n}" in `buffer`, borrowed as a string.
static str_t numbered(char* buffer, const char* prefix, uint64_t n) {
  text_t t = {0};
  text_put(&t, prefix);
  text_put_u64(&t, n);
  memcpy(buffer, t.p, t.len);
  buffer[t.len] = 0;
  free(t.p);
  return lit(buffer);
}

static void fill(uint64_t entries, const str_t* big, tally_t* tally) {
  char key_buffer[32];
  str_t err;
  uint64_t handle = 0;
  opt_str_t big_some = {true, *big};
  for (uint64_t i = 0; i < entries; ++i) {
    str_t key = numbered(key_buffer, "k", i);
    HOST(log_info)((str_t*)big);
    HOST(output_channel_append_line)(&key, (str_t*)big);
    HOST(set_status_bar_message)((str_t*)big, NULL);

    CT(status_bar_item) item = {key, *big, none_str(), none_str(), 1, 0};
    HOST(set_status_bar_item)(&item);
    CT(progress_options) progress = {0};
    HOST(with_progress)(&progress, &key);
    HOST(report_progress)(&key, NULL, (str_t*)big);
    CT(diagnostic) diagnostic = {{{0, 0}, {0, 1}}, *big, 0, none_str(), none_str()};
    HOST(list_diagnostic_t) diagnostics = {&diagnostic, 1};
    HOST(publish_diagnostics)(&key, &diagnostics);

    str_t section = lit("hoard");
    count(tally, HOST(update_configuration)(&section, &key, (str_t*)big, true, &err), &err);
    count(tally, HOST(set_global_state)(&key, (str_t*)big, &err), &err);
    count(tally, HOST(set_workspace_state)(&key, (str_t*)big, &err), &err);
    count(tally, HOST(extension_storage_set)(&key, (str_t*)big, &err), &err);
    count(tally, HOST(extension_secrets_store)(&key, (str_t*)big, &err), &err);

    CT(decoration_render_options) render;
    memset(&render, 0, sizeof render);
    render.background_color = big_some;
    HOST(create_decoration_type)(&render);

    bool ok = HOST(scm_create_source_control)(&key, (str_t*)big, NULL, &handle, &err);
    count(tally, ok, &err);
    if (ok) HOST(scm_set_input_box_value)(handle, (str_t*)big);

    ok = HOST(test_controller_create)(&key, (str_t*)big, &handle, &err);
    count(tally, ok, &err);
    if (ok) {
      CT(test_item) test;
      memset(&test, 0, sizeof test);
      test.id = key;
      test.label = *big;
      HOST(list_test_item_t) tests = {&test, 1};
      count(tally, HOST(test_controller_add_items)(handle, &tests, &err), &err);
    }
    uint64_t run = 0;
    ok = HOST(test_run_create)(handle, (str_t*)big, &run, &err);
    count(tally, ok, &err);
    if (ok) HOST(test_run_failed)(run, &key, (str_t*)big, NULL);

    count(tally, HOST(notebook_open_document)((str_t*)big, &handle, &err), &err);
    count(tally, HOST(register_task_provider)((str_t*)big, &handle, &err), &err);
    str_t type = lit("hoard");
    extension_list_string_t no_args = {0};
    count(tally, HOST(register_debug_adapter_descriptor)(&type, (str_t*)big, &no_args, &handle, &err), &err);
    CT(language_configuration) language;
    memset(&language, 0, sizeof language);
    language.language_id = type;
    language.word_pattern = big_some;
    count(tally, HOST(register_language_configuration)(&language, &handle, &err), &err);

    str_t uri = {0};
    str_t plain = lit("plaintext");
    ok = HOST(open_text_document_with_content)((str_t*)big, &plain, &uri, &err);
    count(tally, ok, &err);
    if (ok) extension_string_free(&uri);
  }
}

bool EXPORT(execute_command)(str_t* name, str_t* args, str_t* ret, str_t* err) {
  if (str_is(name, "blank")) {
    str_t channel = lit("blank");
    str_t empty = {0};
    for (uint64_t i = 0, n = str_to_u64(args); i < n; ++i) HOST(output_channel_append_line)(&channel, &empty);
    *ret = dup("done");
    return true;
  }
  if (str_is(name, "recall")) {
    text_t t = {0};
    opt_str_t value = none_str();
    str_t error;
    json_open(&t, "{");
    json_key(&t, "secret");
    if (!HOST(extension_secrets_get)(args, &value, &error)) extension_string_free(&error);
    json_opt_str(&t, &value);
    json_key(&t, "storage");
    value.is_some = HOST(extension_storage_get)(args, &value.val);
    json_opt_str(&t, &value);
    text_put(&t, "}");
    *ret = text_take(&t);
    return true;
  }
  if (!str_is(name, "fill")) {
    *err = dup("no such command");
    return false;
  }
  size_t space = 0;
  while (space < args->len && args->ptr[space] != ' ') ++space;
  str_t count_text = {args->ptr, space};
  str_t size_text = {args->ptr + (space < args->len ? space + 1 : space),
                     space < args->len ? args->len - space - 1 : 0};
  uint64_t size = str_to_u64(&size_text);
  str_t big = {malloc(size ? size : 1), size};
  memset(big.ptr, 'h', size);
  tally_t tally = {0};
  fill(str_to_u64(&count_text), &big, &tally);
  free(big.ptr);

  text_t t = {0};
  json_open(&t, "{");
  json_key(&t, "kept");
  json_u64(&t, tally.kept);
  json_key(&t, "refusals");
  json_open(&t, "[");
  for (size_t i = 0; i < tally.refusal_count; ++i) {
    json_str(&t, &tally.refusals[i]);
    extension_string_free(&tally.refusals[i]);
  }
  text_put(&t, "]}");
  *ret = text_take(&t);
  return true;
}
