// The bridge client: `execute-command(id, args)` hands the command to the host's
// execute-command and answers exactly what the host answered. An id "repeat:N:ID" sends ID
// with `args` N times within the one call (0: until the call is stopped) and answers
// {"calls":N,"ok":K} with K the number of success answers.
#include "guest.h"

static bool forward(str_t* id, str_t* args, str_t* ret, str_t* err) {
  return HOST(execute_command)(id, args, ret, err);
}

static bool repeat(const str_t* spec, str_t* args, str_t* ret) {
  // spec: "N:ID"
  size_t colon = 0;
  while (colon < spec->len && spec->ptr[colon] != ':') ++colon;
  str_t count_text = {spec->ptr, colon};
  str_t id = {spec->ptr + (colon < spec->len ? colon + 1 : colon), colon < spec->len ? spec->len - colon - 1 : 0};
  uint64_t times = str_to_u64(&count_text);
  uint64_t calls = 0, ok = 0;
  while (times == 0 || calls < times) {
    str_t answer = {0}, error = {0};
    if (forward(&id, args, &answer, &error)) {
      ++ok;
      extension_string_free(&answer);
    } else {
      extension_string_free(&error);
    }
    ++calls;
  }
  text_t t = {0};
  json_open(&t, "{");
  json_key(&t, "calls");
  json_u64(&t, calls);
  json_key(&t, "ok");
  json_u64(&t, ok);
  text_put(&t, "}");
  *ret = text_take(&t);
  return true;
}

bool EXPORT(execute_command)(str_t* id, str_t* args, str_t* ret, str_t* err) {
  static const char kRepeat[] = "repeat:";
  size_t n = sizeof kRepeat - 1;
  if (id->len > n && memcmp(id->ptr, kRepeat, n) == 0) {
    str_t spec = {id->ptr + n, id->len - n};
    return repeat(&spec, args, ret);
  }
  return forward(id, args, ret, err);
}
