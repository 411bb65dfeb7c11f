// The toy-language extension: a small language server over the editor's real text, for the
// tests that drive the page. In a toy file `struct NAME` and `fn NAME` declare symbols, and
// braces nest them. It answers from the document as the editor mirrored it:
// - document symbols: every declaration, its range running to its closing brace, so a method
//   lies inside its struct;
// - completion: the names the document declares, and the two keywords;
// - hover: the word under the position and the text of notes/WORD.txt in the first workspace
//   folder, read through read-file (or why it could not be read);
// - definition: the declarations of the word in the document and in the workspace's other toy
//   files (find-files, read-file);
// - formatting: every line indented by its brace depth and stripped of trailing blanks, one
//   edit per changed stretch.
// Characters are counted in UTF-16 units, as the editor counts them.
#include "guest.h"

typedef EXPORT(text_document_t) doc_t;
typedef EXPORT(position_t) pos_t;
typedef CT(range) range_t;

enum { KIND_METHOD = 6, KIND_FUNCTION = 12, KIND_STRUCT = 23 };                    // symbol kinds
enum { ITEM_METHOD = 2, ITEM_FUNCTION = 3, ITEM_KEYWORD = 14, ITEM_STRUCT = 22 };  // completion kinds

typedef struct {
  const char* p;
  size_t len;
} span_t;

// ---- text: lines, UTF-16 columns, words -----------------------------------------------------

typedef struct {
  span_t* lines;
  size_t count;
} lines_t;

// The lines of `text`, each without its line break (a carriage return before it included).
static lines_t split_lines(const char* text, size_t len) {
  lines_t out = {calloc(1, sizeof(span_t)), 0};
  size_t start = 0;
  for (size_t i = 0; i <= len; ++i) {
    if (i < len && text[i] != '\n') continue;
    size_t end = i;
    if (end > start && text[end - 1] == '\r') --end;
    out.lines = realloc(out.lines, (out.count + 1) * sizeof(span_t));
    out.lines[out.count++] = (span_t){text + start, end - start};
    start = i + 1;
  }
  return out;
}

static uint32_t u16_len(const char* p, size_t n) {
  uint32_t units = 0;
  for (size_t i = 0; i < n; ++i) {
    unsigned char b = (unsigned char)p[i];
    if ((b & 0xC0) != 0x80) units += b >= 0xF0 ? 2 : 1;
  }
  return units;
}

// The byte offset in `line` of the UTF-16 column `character` (the line's end past it).
static size_t byte_at(span_t line, uint32_t character) {
  size_t i = 0;
  for (uint32_t units = 0; i < line.len && units < character;) {
    unsigned char b = (unsigned char)line.p[i];
    units += b >= 0xF0 ? 2 : 1;
    ++i;
    while (i < line.len && ((unsigned char)line.p[i] & 0xC0) == 0x80) ++i;
  }
  return i;
}

static int is_word(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

static int is_blank(char c) { return c == ' ' || c == '\t'; }

static int span_eq(span_t a, span_t b) { return a.len == b.len && memcmp(a.p, b.p, a.len) == 0; }

// The word touching the column on `line`, if any; `from` gets its start column.
static int word_at(span_t line, uint32_t character, span_t* word, uint32_t* from) {
  size_t at = byte_at(line, character);
  size_t start = at, end = at;
  while (start > 0 && is_word(line.p[start - 1])) --start;
  while (end < line.len && is_word(line.p[end])) ++end;
  if (start == end) return 0;
  *word = (span_t){line.p + start, end - start};
  *from = u16_len(line.p, start);
  return 1;
}

static str_t dup_span(span_t s) {
  str_t out;
  extension_string_dup_n(&out, s.p, s.len);
  return out;
}

static range_t make_range(uint32_t l1, uint32_t c1, uint32_t l2, uint32_t c2) {
  range_t r = {{l1, c1}, {l2, c2}};
  return r;
}

// ---- declarations ---------------------------------------------------------------------------

typedef struct {
  span_t name;
  span_t detail;  // "struct" or the function's head up to its brace
  int is_struct;
  uint32_t depth;  // braces open before its line
  range_t range;
  range_t selection;
} decl_t;

typedef struct {
  decl_t* items;
  size_t count;
} decls_t;

static span_t trimmed(span_t s) {
  while (s.len && is_blank(s.p[0])) ++s.p, --s.len;
  while (s.len && is_blank(s.p[s.len - 1])) --s.len;
  return s;
}

// The change of brace depth over a line.
static int brace_delta(span_t s) {
  int d = 0;
  for (size_t i = 0; i < s.len; ++i) d += s.p[i] == '{' ? 1 : s.p[i] == '}' ? -1 : 0;
  return d;
}

static decls_t find_declarations(const lines_t* text) {
  decls_t out = {calloc(1, sizeof(decl_t)), 0};
  int depth = 0;
  for (size_t i = 0; i < text->count; ++i) {
    span_t line = text->lines[i];
    span_t body = trimmed(line);
    int is_struct = body.len > 7 && memcmp(body.p, "struct ", 7) == 0;
    int is_fn = body.len > 3 && memcmp(body.p, "fn ", 3) == 0;
    if (is_struct || is_fn) {
      span_t name = {body.p + (is_struct ? 7 : 3), 0};
      while (name.p < body.p + body.len && is_blank(*name.p)) ++name.p;
      while (name.p + name.len < body.p + body.len && is_word(name.p[name.len])) ++name.len;
      if (name.len) {
        decl_t d = {0};
        d.name = name;
        d.is_struct = is_struct;
        d.depth = depth > 0 ? (uint32_t)depth : 0;
        d.detail = is_struct ? (span_t){"struct", 6} : body;
        if (!is_struct) {
          const char* brace = memchr(body.p, '{', body.len);
          if (brace) d.detail = trimmed((span_t){body.p, (size_t)(brace - body.p)});
        }
        uint32_t start = u16_len(line.p, (size_t)(body.p - line.p));
        uint32_t name_at = u16_len(line.p, (size_t)(name.p - line.p));
        d.selection = make_range(i, name_at, i, name_at + u16_len(name.p, name.len));
        // The range runs to the line whose braces close the ones this line opens.
        size_t last = i;
        if (memchr(body.p, '{', body.len)) {
          int open = brace_delta(body);
          for (size_t j = i + 1; j < text->count && open > 0; ++j) {
            open += brace_delta(text->lines[j]);
            last = j;
          }
        }
        d.range = make_range(i, start, last, u16_len(text->lines[last].p, text->lines[last].len));
        out.items = realloc(out.items, (out.count + 1) * sizeof(decl_t));
        out.items[out.count++] = d;
      }
    }
    depth += brace_delta(line);
  }
  return out;
}

// The document's text as the editor mirrored it; false when it is not mirrored.
static int document_text(const doc_t* doc, str_t* text) {
  str_t uri = {doc->uri.ptr, doc->uri.len};
  return HOST(get_document_text)(&uri, text);
}

// ---- exports --------------------------------------------------------------------------------

bool EXPORT(activate)(str_t* err) {
  (void)err;
  return true;
}

void EXPORT(get_name)(str_t* ret) { *ret = dup("toylang"); }
void EXPORT(get_display_name)(str_t* ret) { *ret = dup("Toy Language"); }
void EXPORT(get_version)(str_t* ret) { *ret = dup("1.0.0"); }
void EXPORT(get_publisher)(str_t* ret) { *ret = dup("orbin-tests"); }

void EXPORT(get_languages)(extension_list_string_t* ret) {
  ALLOC_LIST(ret, 1);
  ret->ptr[0] = dup("toy");
}

void EXPORT(provide_document_symbols)(doc_t* doc, EXPORT(list_document_symbol_t) * ret) {
  str_t text;
  memset(ret, 0, sizeof *ret);
  if (document_text(doc, &text)) {
    lines_t lines = split_lines((const char*)text.ptr, text.len);
    decls_t decls = find_declarations(&lines);
    ALLOC_LIST(ret, decls.count);
    for (size_t i = 0; i < decls.count; ++i) {
      const decl_t* d = &decls.items[i];
      uint32_t kind = d->is_struct ? KIND_STRUCT : d->depth ? KIND_METHOD : KIND_FUNCTION;
      ret->ptr[i] = (CT(document_symbol)){dup_span(d->name), {true, dup_span(d->detail)}, kind, d->range, d->selection};
    }
    free(decls.items);
    free(lines.lines);
    extension_string_free(&text);
  }
  orbin_extension_common_types_text_document_free(doc);
}

static CT(completion_item) keyword_item(const char* word, const char* insert) {
  CT(completion_item) item = {0};
  item.label = dup(word);
  item.kind = (extension_option_u32_t){true, ITEM_KEYWORD};
  item.detail = some_dup("keyword");
  item.insert_text = some_dup(insert);
  return item;
}

bool EXPORT(provide_completion)(doc_t* doc, pos_t* pos, CT(completion_list) * ret) {
  (void)pos;
  str_t text;
  memset(ret, 0, sizeof *ret);
  bool answered = document_text(doc, &text);
  if (answered) {
    lines_t lines = split_lines((const char*)text.ptr, text.len);
    decls_t decls = find_declarations(&lines);
    ALLOC_LIST(&ret->items, decls.count + 2);
    for (size_t i = 0; i < decls.count; ++i) {
      const decl_t* d = &decls.items[i];
      CT(completion_item)* item = &ret->items.ptr[i];
      item->label = dup_span(d->name);
      item->kind = (extension_option_u32_t){true, d->is_struct ? ITEM_STRUCT : d->depth ? ITEM_METHOD : ITEM_FUNCTION};
      item->detail = (opt_str_t){true, dup_span(d->detail)};
      text_t doc_text = {0};
      text_put(&doc_text, "Declared on line ");
      text_put_u64(&doc_text, d->range.start.line + 1);
      text_put(&doc_text, ".");
      item->documentation = (opt_str_t){true, text_take(&doc_text)};
      if (!d->is_struct) {
        text_t call = {0};
        text_put_n(&call, d->name.p, d->name.len);
        text_put(&call, "()");
        item->insert_text = (opt_str_t){true, text_take(&call)};
      }
    }
    ret->items.ptr[decls.count] = keyword_item("fn", "fn ");
    ret->items.ptr[decls.count + 1] = keyword_item("struct", "struct ");
    free(decls.items);
    free(lines.lines);
    extension_string_free(&text);
  }
  orbin_extension_common_types_text_document_free(doc);
  return answered;
}

// The text of notes/WORD.txt in the first workspace folder, or why there is none.
static str_t notes_for(span_t word) {
  extension_list_string_t folders;
  HOST(get_workspace_folders)(&folders);
  if (folders.len == 0) {
    extension_list_string_free(&folders);
    return dup("no workspace folder");
  }
  text_t path = {0};
  text_put_str(&path, &folders.ptr[0]);
  text_put(&path, "/notes/");
  text_put_n(&path, word.p, word.len);
  text_put(&path, ".txt");
  extension_list_string_free(&folders);
  str_t file = text_take(&path);
  str_t content, err;
  bool ok = HOST(read_file)(&file, &content, &err);
  extension_string_free(&file);
  if (ok) return content;
  text_t why = {0};
  text_put(&why, "no notes: ");
  text_put_str(&why, &err);
  extension_string_free(&err);
  return text_take(&why);
}

bool EXPORT(provide_hover)(doc_t* doc, pos_t* pos, CT(hover) * ret) {
  str_t text;
  bool found = false;
  memset(ret, 0, sizeof *ret);
  if (document_text(doc, &text)) {
    lines_t lines = split_lines((const char*)text.ptr, text.len);
    span_t word;
    uint32_t from;
    if (pos->line < lines.count && word_at(lines.lines[pos->line], pos->character, &word, &from)) {
      found = true;
      ALLOC_LIST(&ret->contents, 2);
      ret->contents.ptr[0] = dup_span(word);
      ret->contents.ptr[1] = notes_for(word);
      ret->range.is_some = true;
      ret->range.val = make_range(pos->line, from, pos->line, from + u16_len(word.p, word.len));
    }
    free(lines.lines);
    extension_string_free(&text);
  }
  orbin_extension_common_types_text_document_free(doc);
  return found;
}

// The URI of an absolute path, each byte outside the unreserved set percent-encoded.
static str_t file_uri(const str_t* path) {
  static const char hex[] = "0123456789ABCDEF";
  static const char keep[] = "-_.!~*'()/";
  text_t t = {0};
  text_put(&t, "file://");
  for (size_t i = 0; i < path->len; ++i) {
    char c = (char)path->ptr[i];
    if (is_word(c) || (c && strchr(keep, c))) {
      text_put_n(&t, &c, 1);
    } else {
      char esc[3] = {'%', hex[path->ptr[i] >> 4], hex[path->ptr[i] & 15]};
      text_put_n(&t, esc, 3);
    }
  }
  return text_take(&t);
}

typedef struct {
  CT(location) * items;
  size_t count;
} found_t;

static void add_declarations_of(found_t* found, span_t word, const char* text, size_t len, const str_t* uri) {
  lines_t lines = split_lines(text, len);
  decls_t decls = find_declarations(&lines);
  for (size_t i = 0; i < decls.count; ++i) {
    if (!span_eq(decls.items[i].name, word)) continue;
    found->items = realloc(found->items, (found->count + 1) * sizeof(CT(location)));
    found->items[found->count++] = (CT(location)){dup_str(uri), decls.items[i].selection};
  }
  free(decls.items);
  free(lines.lines);
}

void EXPORT(provide_definition)(doc_t* doc, pos_t* pos, EXPORT(list_location_t) * ret) {
  str_t text;
  found_t found = {0};
  if (document_text(doc, &text)) {
    lines_t lines = split_lines((const char*)text.ptr, text.len);
    span_t word;
    uint32_t from;
    if (pos->line < lines.count && word_at(lines.lines[pos->line], pos->character, &word, &from)) {
      add_declarations_of(&found, word, (const char*)text.ptr, text.len, &doc->uri);
      str_t include = lit("*.toy");
      extension_list_string_t files;
      HOST(find_files)(&include, 200, &files);
      span_t self = {(const char*)doc->uri.ptr, doc->uri.len};
      for (size_t i = 0; i < files.len; ++i) {
        str_t uri = file_uri(&files.ptr[i]);
        str_t content, err;
        if (span_eq((span_t){(const char*)uri.ptr, uri.len}, self)) {
          // The document itself was searched above, in its edited form.
        } else if (HOST(read_file)(&files.ptr[i], &content, &err)) {
          add_declarations_of(&found, word, (const char*)content.ptr, content.len, &uri);
          extension_string_free(&content);
        } else {
          extension_string_free(&err);
        }
        extension_string_free(&uri);
      }
      extension_list_string_free(&files);
    }
    free(lines.lines);
    extension_string_free(&text);
  }
  ret->ptr = found.items;
  ret->len = found.count;
  orbin_extension_common_types_text_document_free(doc);
}

static void add_edit(EXPORT(list_text_edit_t) * edits, range_t range, str_t new_text) {
  edits->ptr = realloc(edits->ptr, (edits->len + 1) * sizeof *edits->ptr);
  edits->ptr[edits->len++] = (CT(text_edit)){range, new_text};
}

void EXPORT(provide_formatting)(doc_t* doc, uint32_t tab_size, bool insert_spaces, EXPORT(list_text_edit_t) * ret) {
  str_t text;
  memset(ret, 0, sizeof *ret);
  if (document_text(doc, &text)) {
    lines_t lines = split_lines((const char*)text.ptr, text.len);
    int depth = 0;
    for (size_t i = 0; i < lines.count; ++i) {
      span_t line = lines.lines[i];
      span_t body = trimmed(line);
      size_t lead = (size_t)(body.p - line.p);
      if (body.len == 0) {
        // A blank line keeps nothing.
        if (line.len) add_edit(ret, make_range(i, 0, i, u16_len(line.p, line.len)), dup(""));
        continue;
      }
      int level = depth - (body.p[0] == '}' ? 1 : 0);
      text_t indent = {0};
      for (int l = 0; l < level; ++l) {
        if (!insert_spaces) {
          text_put(&indent, "\t");
        } else {
          for (uint32_t s = 0; s < tab_size; ++s) text_put(&indent, " ");
        }
      }
      if (indent.len != lead || memcmp(indent.p, line.p, lead) != 0) {
        add_edit(ret, make_range(i, 0, i, u16_len(line.p, lead)), text_take(&indent));
      } else {
        free(indent.p);
      }
      size_t end = lead + body.len;
      if (end < line.len) {
        uint32_t at = u16_len(line.p, end);
        add_edit(ret, make_range(i, at, i, at + u16_len(line.p + end, line.len - end)), dup(""));
      }
      depth += brace_delta(body);
      if (depth < 0) depth = 0;
    }
    free(lines.lines);
    extension_string_free(&text);
  }
  orbin_extension_common_types_text_document_free(doc);
}
