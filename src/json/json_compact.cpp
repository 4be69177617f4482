/* The check for texts that are their own compact dump. */
#include "json/json_compact.h"

#include <jansson.h>
#include <string.h>

#include <limits>

#include "json/json_stream.h"

namespace {

/* Digits an integer may have so that jansson's strtoll never overflows. */
constexpr int INT_DIGITS = std::numeric_limits<json_int_t>::digits10;

struct Span {
  const unsigned char *p;
  size_t n;
};

/* The end of the string whose opening quote is at `p` (past its closing
 * quote), NULL when it holds anything the dump would write otherwise or
 * the load refuses: an escape, a control byte, DEL, invalid UTF-8. */
const unsigned char *string_end(const unsigned char *p, const unsigned char *end) {
  const unsigned char *start = ++p;
  bool ascii = true;
  for (; p < end; p++) {
    const unsigned char c = *p;
    if (c == '"') break;
    if (c < 0x20 || c == '\\' || c == 0x7f) return nullptr;
    if (c >= 0x80) ascii = false;
  }
  if (p == end) return nullptr;
  if (!ascii && !json_stream_utf8_valid((const char *)start, (size_t)(p - start))) return nullptr;
  return p + 1;
}

/* The end of the integer at `p`, NULL for a form that does not come back
 * as it is: "-0", leading zeros, too many digits. A fraction or an
 * exponent is refused by the caller, as is any byte that may not follow a
 * value. */
const unsigned char *integer_end(const unsigned char *p, const unsigned char *end) {
  const bool neg = *p == '-';
  if (neg) p++;
  const unsigned char *digits = p;
  while (p < end && *p >= '0' && *p <= '9') p++;
  const size_t n = (size_t)(p - digits);
  if (n == 0 || n > (size_t)INT_DIGITS) return nullptr;
  if (*digits == '0' && (n > 1 || neg)) return nullptr;
  return p;
}

const unsigned char *literal_end(const unsigned char *p, const unsigned char *end) {
  static const char *const words[] = {"true", "false", "null"};
  const size_t left = (size_t)(end - p);
  for (const char *w : words) {
    const size_t n = strlen(w);
    if (left >= n && memcmp(p, w, n) == 0) return p + n;
  }
  return nullptr;
}

}  // namespace

int json_is_compact_dump(const char *text, size_t len) {
  const unsigned char *p = (const unsigned char *)text, *const end = p + len;
  /* Per open level: whether it is an object, and where its keys start. */
  bool object[JSON_COMPACT_DEPTH];
  size_t key_base[JSON_COMPACT_DEPTH];
  Span keys[JSON_COMPACT_KEYS];
  size_t nkeys = 0;
  int depth = 0;

  /* jansson's json_loads without flags takes only these at the top. */
  if (len == 0 || (*p != '{' && *p != '[')) return 0;
  for (;;) {
    /* At a value; inside an object, at its key first. */
    if (depth > 0 && object[depth - 1]) {
      if (p == end || *p != '"') return 0;
      const unsigned char *k = string_end(p, end);
      if (!k || k == end || *k != ':') return 0;
      const Span key = {p + 1, (size_t)(k - p) - 2};
      /* jansson keeps the first place of a repeated key and its last value. */
      for (size_t i = key_base[depth - 1]; i < nkeys; i++)
        if (keys[i].n == key.n && memcmp(keys[i].p, key.p, key.n) == 0) return 0;
      if (nkeys == JSON_COMPACT_KEYS) return 0;
      keys[nkeys++] = key;
      p = k + 1;
    }
    if (p == end) return 0;
    const unsigned char c = *p;
    if (c == '{' || c == '[') {
      if (depth == JSON_COMPACT_DEPTH) return 0;
      object[depth] = c == '{';
      key_base[depth] = nkeys;
      depth++;
      p++;
      if (p < end && *p == (c == '{' ? '}' : ']')) {
        depth--;
        p++;
      } else {
        continue;
      }
    } else {
      if (c == '"')
        p = string_end(p, end);
      else if (c == '-' || (c >= '0' && c <= '9'))
        p = integer_end(p, end);
      else
        p = literal_end(p, end);
      if (!p) return 0;
    }
    /* After a value: a comma and the next one, or the ends of the levels
     * it closes. */
    for (;;) {
      if (depth == 0) return p == end;
      if (p == end) return 0;
      if (*p == ',') {
        p++;
        break;
      }
      if (*p != (object[depth - 1] ? '}' : ']')) return 0;
      depth--;
      nkeys = key_base[depth];
      p++;
    }
  }
}
