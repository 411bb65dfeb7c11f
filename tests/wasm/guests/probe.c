// The probe: shows what reached it and what its host state holds. Every editor notification is
// reported through log-info, prefixed with the id the extension was loaded under (so the order in
// which several copies hear of it shows); `execute-command` answers "mirror" with the documents,
// folders and active editor its host functions see, "fail" with the arguments as an error, and
// anything else with the arguments unchanged; `provide-hover` answers the document and position
// it was given, with no range.
#include "guest.h"

typedef EXPORT(text_document_t) doc_t;
typedef EXPORT(position_t) pos_t;

// "{id} {what}" through log-info.
static void report(text_t* t) {
  str_t id;
  HOST(get_extension_id)(&id);
  text_t line = {0};
  text_put_str(&line, &id);
  text_put(&line, " ");
  text_put_n(&line, t->p, t->len);
  str_t message = {(uint8_t*)line.p, line.len};
  HOST(log_info)(&message);
  free(line.p);
  free(t->p);
  extension_string_free(&id);
}

bool EXPORT(activate)(str_t* err) {
  (void)err;
  return true;
}

void EXPORT(on_document_opened)(doc_t* doc) {
  text_t t = {0};
  text_put(&t, "opened ");
  text_put_document(&t, doc);
  report(&t);
  orbin_extension_common_types_text_document_free(doc);
}

void EXPORT(on_document_closed)(doc_t* doc) {
  text_t t = {0};
  text_put(&t, "closed ");
  text_put_document(&t, doc);
  report(&t);
  orbin_extension_common_types_text_document_free(doc);
}

void EXPORT(on_document_changed)(doc_t* doc, EXPORT(list_text_edit_t) * changes) {
  text_t t = {0};
  text_put(&t, "changed ");
  text_put_document(&t, doc);
  text_put(&t, " with ");
  text_put_u64(&t, changes->len);
  text_put(&t, " changes");
  report(&t);
  exports_orbin_extension_extension_api_list_text_edit_free(changes);
  orbin_extension_common_types_text_document_free(doc);
}

void EXPORT(on_document_saved)(doc_t* doc, uint32_t reason) {
  text_t t = {0};
  text_put(&t, "saved ");
  text_put_document(&t, doc);
  text_put(&t, " reason ");
  text_put_u64(&t, reason);
  report(&t);
  orbin_extension_common_types_text_document_free(doc);
}

void EXPORT(on_configuration_changed)(str_t* section) {
  text_t t = {0};
  text_put(&t, "configuration ");
  text_put_str(&t, section);
  report(&t);
  extension_string_free(section);
}

// The argument, then what the host's active editor already says: its URI and language.
void EXPORT(on_active_editor_changed)(str_t* uri) {
  text_t t = {0};
  text_put(&t, "active ");
  if (uri) {
    text_put_str(&t, uri);
    extension_string_free(uri);
  } else {
    text_put(&t, "none");
  }
  str_t host;
  text_put(&t, " host ");
  if (HOST(get_active_text_editor_uri)(&host)) {
    text_put_str(&t, &host);
    extension_string_free(&host);
  } else {
    text_put(&t, "none");
  }
  text_put(&t, " language ");
  if (HOST(get_active_text_editor_language_id)(&host)) {
    text_put_str(&t, &host);
    extension_string_free(&host);
  } else {
    text_put(&t, "none");
  }
  report(&t);
}

bool EXPORT(provide_hover)(doc_t* doc, pos_t* pos, CT(hover) * ret) {
  memset(ret, 0, sizeof *ret);
  ALLOC_LIST(&ret->contents, 4);
  ret->contents.ptr[0] = dup_str(&doc->uri);
  ret->contents.ptr[1] = dup_str(&doc->language_id);
  text_t t = {0};
  text_put(&t, "v");
  text_put_u64(&t, doc->version);
  ret->contents.ptr[2] = text_take(&t);
  text_put_u64(&t, pos->line);
  text_put(&t, ":");
  text_put_u64(&t, pos->character);
  ret->contents.ptr[3] = text_take(&t);
  orbin_extension_common_types_text_document_free(doc);
  return true;
}

// {"active": uri or null, "documents": [[uri, text, language], ...], "folders": [...]}
static void mirror(text_t* t) {
  str_t value;
  json_open(t, "{");
  json_key(t, "active");
  if (HOST(get_active_text_editor_uri)(&value)) {
    json_str(t, &value);
    extension_string_free(&value);
  } else {
    json_null(t);
  }
  extension_list_string_t uris;
  HOST(get_all_open_document_uris)(&uris);
  json_key(t, "documents");
  json_open(t, "[");
  for (size_t i = 0; i < uris.len; ++i) {
    json_open(t, "[");
    json_str(t, &uris.ptr[i]);
    if (HOST(get_document_text)(&uris.ptr[i], &value)) {
      json_str(t, &value);
      extension_string_free(&value);
    } else {
      json_null(t);
    }
    if (HOST(get_document_language)(&uris.ptr[i], &value)) {
      json_str(t, &value);
      extension_string_free(&value);
    } else {
      json_null(t);
    }
    text_put(t, "]");
  }
  text_put(t, "]");
  extension_list_string_free(&uris);
  extension_list_string_t folders;
  HOST(get_workspace_folders)(&folders);
  json_key(t, "folders");
  json_strings(t, &folders);
  extension_list_string_free(&folders);
  text_put(t, "}");
}

bool EXPORT(execute_command)(str_t* command, str_t* args, str_t* ret, str_t* err) {
  bool ok = true;
  if (str_is(command, "mirror")) {
    text_t t = {0};
    mirror(&t);
    *ret = text_take(&t);
    extension_string_free(args);
  } else if (str_is(command, "fail")) {
    *err = *args;
    ok = false;
  } else {
    *ret = *args;
  }
  extension_string_free(command);
  return ok;
}
