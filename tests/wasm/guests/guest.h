// Helpers shared by the C test extensions: short names for the bindings' types, strings, and a
// small JSON writer (the extensions answer what they received as JSON text).
#ifndef ORBIN_TEST_GUEST_H
#define ORBIN_TEST_GUEST_H

#include <stdlib.h>
#include <string.h>

#include "extension.h"

#define CT(name) orbin_extension_common_types_##name##_t
#define HOST(name) orbin_extension_host_api_##name
#define EXPORT(name) exports_orbin_extension_extension_api_##name

typedef extension_string_t str_t;
typedef extension_option_string_t opt_str_t;

// A string that borrows a literal: for arguments of host functions, which do not take ownership.
static inline str_t lit(const char* s) {
  str_t out;
  extension_string_set(&out, s);
  return out;
}

// A heap copy: for results, which the bindings free after the host has read them.
static inline str_t dup(const char* s) {
  str_t out;
  extension_string_dup(&out, s);
  return out;
}

static inline str_t dup_str(const str_t* s) {
  str_t out;
  extension_string_dup_n(&out, (const char*)s->ptr, s->len);
  return out;
}

static inline opt_str_t some_lit(const char* s) { return (opt_str_t){true, lit(s)}; }
static inline opt_str_t some_dup(const char* s) { return (opt_str_t){true, dup(s)}; }
static inline opt_str_t none_str(void) { return (opt_str_t){false, {0}}; }

static inline int str_is(const str_t* s, const char* text) {
  size_t n = strlen(text);
  return s->len == n && memcmp(s->ptr, text, n) == 0;
}

// A list of `n` zeroed elements, allocated for a result.
#define ALLOC_LIST(list, n)                                       \
  do {                                                            \
    (list)->len = (n);                                            \
    (list)->ptr = (n) ? calloc((n), sizeof(*(list)->ptr)) : NULL; \
  } while (0)

// ---- growable text

typedef struct {
  char* p;
  size_t len;
  size_t cap;
} text_t;

static inline void text_put_n(text_t* t, const char* s, size_t n) {
  if (t->len + n > t->cap) {
    size_t cap = t->cap ? t->cap * 2 : 256;
    while (cap < t->len + n) cap *= 2;
    t->p = realloc(t->p, cap);
    t->cap = cap;
  }
  memcpy(t->p + t->len, s, n);
  t->len += n;
}

static inline void text_put(text_t* t, const char* s) { text_put_n(t, s, strlen(s)); }

static inline void text_put_str(text_t* t, const str_t* s) { text_put_n(t, (const char*)s->ptr, s->len); }

static inline void text_put_u64(text_t* t, uint64_t v) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = (char)('0' + v % 10);
    v /= 10;
  } while (v);
  while (n) text_put_n(t, &digits[--n], 1);
}

static inline void text_put_s64(text_t* t, int64_t v) {
  if (v < 0) {
    text_put(t, "-");
    text_put_u64(t, (uint64_t)(-(v + 1)) + 1);
  } else {
    text_put_u64(t, (uint64_t)v);
  }
}

// A document as the notification reports write it: "{uri} {language} v{version}".
static inline void text_put_document(text_t* t, const EXPORT(text_document_t) * doc) {
  text_put_str(t, &doc->uri);
  text_put(t, " ");
  text_put_str(t, &doc->language_id);
  text_put(t, " v");
  text_put_u64(t, doc->version);
}

// Hands the text over as a result string (the bindings free it).
static inline str_t text_take(text_t* t) {
  str_t out = {(uint8_t*)t->p, t->len};
  t->p = NULL;
  t->len = t->cap = 0;
  return out;
}

// Parses a decimal number; anything else reads as 0.
static inline uint64_t str_to_u64(const str_t* s) {
  uint64_t v = 0;
  for (size_t i = 0; i < s->len; ++i) {
    if (s->ptr[i] < '0' || s->ptr[i] > '9') return 0;
    v = v * 10 + (s->ptr[i] - '0');
  }
  return v;
}

// ---- JSON: a value placed right after '{', '[' or ':' needs no separator, any other does.

static inline void json_sep(text_t* t) {
  if (t->len == 0) return;
  char last = t->p[t->len - 1];
  if (last != '{' && last != '[' && last != ':') text_put(t, ",");
}

static inline void json_open(text_t* t, const char* bracket) {
  json_sep(t);
  text_put(t, bracket);
}

static inline void json_key(text_t* t, const char* key) {
  json_sep(t);
  text_put(t, "\"");
  text_put(t, key);
  text_put(t, "\":");
}

static inline void json_string_n(text_t* t, const uint8_t* s, size_t n) {
  static const char hex[] = "0123456789abcdef";
  json_sep(t);
  text_put(t, "\"");
  for (size_t i = 0; i < n; ++i) {
    char c = (char)s[i];
    if (c == '"' || c == '\\') {
      text_put_n(t, "\\", 1);
      text_put_n(t, &c, 1);
    } else if (s[i] < 0x20) {
      char esc[6] = {'\\', 'u', '0', '0', hex[s[i] >> 4], hex[s[i] & 15]};
      text_put_n(t, esc, 6);
    } else {
      text_put_n(t, &c, 1);
    }
  }
  text_put(t, "\"");
}

static inline void json_str(text_t* t, const str_t* s) { json_string_n(t, s->ptr, s->len); }

static inline void json_text(text_t* t, const char* s) { json_string_n(t, (const uint8_t*)s, strlen(s)); }

static inline void json_opt_str(text_t* t, const opt_str_t* s) {
  if (s->is_some) {
    json_str(t, &s->val);
  } else {
    json_sep(t);
    text_put(t, "null");
  }
}

static inline void json_u64(text_t* t, uint64_t v) {
  json_sep(t);
  text_put_u64(t, v);
}

static inline void json_bool(text_t* t, bool v) {
  json_sep(t);
  text_put(t, v ? "true" : "false");
}

static inline void json_null(text_t* t) {
  json_sep(t);
  text_put(t, "null");
}

// ---- JSON of common shapes: string lists, string pairs, and results as {"ok": value} / {"err": text}

static inline void json_strings(text_t* t, const extension_list_string_t* l) {
  json_open(t, "[");
  for (size_t i = 0; i < l->len; ++i) json_str(t, &l->ptr[i]);
  text_put(t, "]");
}

static inline void json_pairs(text_t* t, const extension_list_tuple2_string_string_t* l) {
  json_open(t, "[");
  for (size_t i = 0; i < l->len; ++i) {
    json_open(t, "[");
    json_str(t, &l->ptr[i].f0);
    json_str(t, &l->ptr[i].f1);
    text_put(t, "]");
  }
  text_put(t, "]");
}

static inline void json_ok_open(text_t* t) {
  json_open(t, "{");
  json_key(t, "ok");
}

static inline void json_err(text_t* t, const str_t* err) {
  json_open(t, "{");
  json_key(t, "err");
  json_str(t, err);
  text_put(t, "}");
}

static inline void json_void_result(text_t* t, bool ok, const str_t* err) {
  if (!ok) {
    json_err(t, err);
    return;
  }
  json_ok_open(t);
  json_null(t);
  text_put(t, "}");
}

static inline void json_u64_result(text_t* t, bool ok, uint64_t value, const str_t* err) {
  if (!ok) {
    json_err(t, err);
    return;
  }
  json_ok_open(t);
  json_u64(t, value);
  text_put(t, "}");
}

#endif
