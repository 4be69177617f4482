/* Small JSON helpers: ownership holders, error objects and link objects.
 * Failures: NULL for an object that could not be made, as jansson's own
 * calls. */
#ifndef VUMOQ_JSON_UTIL_H
#define VUMOQ_JSON_UTIL_H

#include <jansson.h>
#include <stddef.h>
#include <stdint.h>

#include <memory>

/* json_decref is NULL-safe, so it serves directly as the deleter. */
struct JsonDecref {
  void operator()(json_t *j) const { json_decref(j); }
};
using JsonPtr = std::unique_ptr<json_t, JsonDecref>;

/* New object {"error": text}; `text` must be valid UTF-8. Caller owns it. */
json_t *json_error_string(const char *text);
/* New object {"uri": uri, "rel": linkrel}. Caller owns it. */
json_t *json_link(const char *uri, const char *linkrel);

/* Sets obj[key] to a string of `text` unless `text` is not valid UTF-8 (or
 * NULL); returns 0 when set. The usual way a store text becomes a member. */
int json_set_text(json_t *obj, const char *key, const char *text);
/* The same for the `len` bytes at `text`, which need no terminator. */
int json_set_textn(json_t *obj, const char *key, const char *text, size_t len);

#endif
