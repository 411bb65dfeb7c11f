// The file client: `execute-command(function, args)` calls one file host function with the
// arguments given as lines of `args` (paths, content, "1" for a true flag) and answers what
// came back as JSON: {"ok": value} or {"err": text}. "read-many" reads one path N times and
// counts the answers: {"ok": K, "err": E, "forbidden": F}, F the reads that answered the
// given forbidden text. "edit-rename" (uri, new uri) and "edit-delete" (uri, "1" for recursive)
// apply a workspace edit of that one entry.
#include "guest.h"

// The `index`th line of `args`; empty past the last.
static str_t line(const str_t* args, size_t index) {
  // For the args "a\nbc\nd" and index 1, begin stops at the first newline, steps over it to 2, and
  // end then stops at 4, giving "bc".
  size_t begin = 0;
  for (size_t i = 0; i < index; ++i) {
    while (begin < args->len && args->ptr[begin] != '\n') ++begin;
    // Stepping only over a real newline keeps begin within the text, so an index past the last
    // line ends as an empty string at its end.
    if (begin < args->len) ++begin;
  }
  size_t end = begin;
  while (end < args->len && args->ptr[end] != '\n') ++end;
  // The result is a view into args, not a copy, so it must not be freed and lasts only as long as
  // args.
  return (str_t){args->ptr + begin, end - begin};
}

// Only a line that is exactly "1" counts as true; a missing line, "true" or "01" is false.
static bool flag(const str_t* args, size_t index) {
  str_t value = line(args, index);
  return str_is(&value, "1");
}

// Takes over whichever string the host returned: it is copied into the JSON first and freed
// afterwards. The other one is not touched.
static void answer_text(text_t* t, bool ok, str_t* value, str_t* err) {
  if (!ok) {
    json_err(t, err);
    extension_string_free(err);
    return;
  }
  json_ok_open(t);
  json_str(t, value);
  text_put(t, "}");
  extension_string_free(value);
}

static void answer_void(text_t* t, bool ok, str_t* err) {
  json_void_result(t, ok, err);
  // The error is set only on failure, and callers may pass it uninitialized, so it must not be
  // freed after a success.
  if (!ok) extension_string_free(err);
}

static void read_many(text_t* t, const str_t* args) {
  str_t count = line(args, 0), path = line(args, 1), forbidden = line(args, 2);
  uint64_t times = str_to_u64(&count), ok = 0, failed = 0, leaked = 0;
  for (uint64_t i = 0; i < times; ++i) {
    str_t value = {0}, err = {0};
    if (HOST(read_file)(&path, &value, &err)) {
      ++ok;
      // The lengths are compared first so that memcmp stays within both strings. With no third
      // line the forbidden text is empty, and then empty files are counted.
      if (value.len == forbidden.len && memcmp(value.ptr, forbidden.ptr, value.len) == 0) ++leaked;
      // Freeing in each round keeps memory from growing with the number of reads.
      extension_string_free(&value);
    } else {
      ++failed;
      extension_string_free(&err);
    }
  }
  // Matching reads are also counted as ok. With 3 reads, of which one fails and one returns the
  // forbidden text, the answer is {"ok":2,"err":1,"forbidden":1}.
  json_open(t, "{");
  json_key(t, "ok");
  json_u64(t, ok);
  json_key(t, "err");
  json_u64(t, failed);
  json_key(t, "forbidden");
  json_u64(t, leaked);
  text_put(t, "}");
}

static void edit_rename(text_t* t, const str_t* args) {
  CT(workspace_edit_entry) entry;
  memset(&entry, 0, sizeof entry);
  entry.kind = ORBIN_EXTENSION_COMMON_TYPES_WORKSPACE_EDIT_KIND_RENAME_FILE;
  entry.uri = line(args, 0);
  // The new uri is always marked present, even when the second line is missing and it is empty.
  entry.new_uri = (opt_str_t){true, line(args, 1)};
  HOST(list_workspace_edit_entry_t) entries = {&entry, 1};
  bool done = false;
  str_t err;
  bool ok = HOST(apply_workspace_edit_entries)(&entries, &done, &err);
  // The host's own flag in done is not reported, so {"ok":null} says only that the call returned
  // without an error.
  answer_void(t, ok, &err);
}

static void edit_delete(text_t* t, const str_t* args) {
  CT(workspace_edit_entry) entry;
  memset(&entry, 0, sizeof entry);
  entry.kind = ORBIN_EXTENSION_COMMON_TYPES_WORKSPACE_EDIT_KIND_DELETE_FILE;
  entry.uri = line(args, 0);
  entry.delete_options.is_some = true;
  // The record is marked present either way, so a missing second line sends an explicit false.
  entry.delete_options.val.recursive = flag(args, 1);
  HOST(list_workspace_edit_entry_t) entries = {&entry, 1};
  bool done = false;
  str_t err;
  bool ok = HOST(apply_workspace_edit_entries)(&entries, &done, &err);
  answer_void(t, ok, &err);
}

bool EXPORT(execute_command)(str_t* name, str_t* args, str_t* ret, str_t* err) {
  text_t t = {0};
  str_t first = line(args, 0), second = line(args, 1);
  str_t value = {0}, error = {0};
  if (str_is(name, "read-file")) {
    bool ok = HOST(read_file)(&first, &value, &error);
    answer_text(&t, ok, &value, &error);
  } else if (str_is(name, "open-text-document")) {
    bool ok = HOST(open_text_document)(&first, &value, &error);
    answer_text(&t, ok, &value, &error);
  } else if (str_is(name, "read-file-bytes")) {
    extension_list_u8_t bytes;
    bool ok = HOST(read_file_bytes)(&first, &bytes, &error);
    // The answer is the number of bytes, not the bytes. The list is set only on success, hence the
    // checks before its length is read or it is freed.
    json_u64_result(&t, ok, ok ? bytes.len : 0, &error);
    if (ok) extension_list_u8_free(&bytes);
  } else if (str_is(name, "write-file")) {
    // The content is a single line of args, so text after a further newline is not written. The
    // host call finishes before answer_void reads the error.
    answer_void(&t, HOST(write_file)(&first, &second, &error), &error);
  } else if (str_is(name, "write-file-bytes")) {
    // The bytes borrow the second line from args and so are not freed here.
    extension_list_u8_t bytes = {second.ptr, second.len};
    answer_void(&t, HOST(write_file_bytes)(&first, &bytes, &error), &error);
  } else if (str_is(name, "copy-file")) {
    answer_void(&t, HOST(copy_file)(&first, &second, flag(args, 2), &error), &error);
  } else if (str_is(name, "rename-file")) {
    answer_void(&t, HOST(rename_file)(&first, &second, flag(args, 2), &error), &error);
  } else if (str_is(name, "delete-file")) {
    answer_void(&t, HOST(delete_file)(&first, flag(args, 1), &error), &error);
  } else if (str_is(name, "create-directory")) {
    answer_void(&t, HOST(create_directory)(&first, &error), &error);
  } else if (str_is(name, "stat-file")) {
    HOST(file_info_t) info;
    bool ok = HOST(stat_file)(&first, &info, &error);
    json_u64_result(&t, ok, ok ? info.file_type : 0, &error);
  } else if (str_is(name, "list-dir")) {
    extension_list_string_t names;
    bool ok = HOST(list_dir)(&first, &names, &error);
    if (ok) {
      json_ok_open(&t);
      json_strings(&t, &names);
      text_put(&t, "}");
    } else {
      json_err(&t, &error);
    }
  } else if (str_is(name, "save-text-document")) {
    bool saved = false;
    bool ok = HOST(save_text_document)(&first, &saved, &error);
    if (ok) {
      json_ok_open(&t);
      json_bool(&t, saved);
      text_put(&t, "}");
    } else {
      json_err(&t, &error);
    }
  } else if (str_is(name, "find-files")) {
    extension_list_string_t paths;
    // The second line is the numeric limit; if it is missing or not a number, 0 is sent. The paths
    // are answered as a bare array because this call has no error result.
    HOST(find_files)(&first, (uint32_t)str_to_u64(&second), &paths);
    json_strings(&t, &paths);
  } else if (str_is(name, "edit-rename")) {
    edit_rename(&t, args);
  } else if (str_is(name, "edit-delete")) {
    edit_delete(&t, args);
  } else if (str_is(name, "read-many")) {
    read_many(&t, args);
  } else {
    text_put(&t, "unknown host function ");
    text_put_str(&t, name);
    *err = text_take(&t);
    return false;
  }
  *ret = text_take(&t);
  return true;
}
