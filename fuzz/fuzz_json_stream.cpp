/* Fuzz target: the streaming JSON writer against jansson's compact dump of
 * the same document, on texts, keys and numbers the fuzzer chooses. */
#include <jansson.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "json/json_stream.h"

/* Input: a sequence of records, each a tag byte and its operand:
 *   tag % 6 == 0: a text of (next byte) bytes, NUL bytes included;
 *   1: an 8-byte integer; 2: an 8-byte real (its bits);
 *   3: open an object, 4: open an array, 5: close.
 * The tag's upper bits give the member's key: a fixed one, or one taken
 * from the input (possibly not UTF-8). Everything sits in a top-level
 * array. */

static int string_sink(void *ctx, const char *data, size_t len) {
  static_cast<std::string *>(ctx)->append(data, len);
  return 0;
}

namespace {
struct Input {
  const uint8_t *p;
  size_t left;
  bool take(void *out, size_t n) {
    if (left < n) return false;
    memcpy(out, p, n);
    p += n;
    left -= n;
    return true;
  }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Input in{data, size};
  std::string out;
  JsonStream s;
  json_stream_init(&s, string_sink, &out);

  json_t *stack[JSON_STREAM_DEPTH];
  int depth = 0;
  stack[depth++] = json_array();
  json_stream_open_array(&s, nullptr);
  int serial = 0;

  uint8_t tag;
  while (in.take(&tag, 1)) {
    json_t *parent = stack[depth - 1];
    bool in_object = json_is_object(parent);
    std::string key;
    if (in_object) {
      if (tag & 0x80) {
        uint8_t n = 0;
        in.take(&n, 1);
        n %= 16;
        if (n > in.left) n = (uint8_t)in.left;
        key.assign((const char *)in.p, n);
        in.p += n;
        in.left -= n;
        key = key.substr(0, strlen(key.c_str())); /* keys are C strings */
      } else {
        key = "k";
      }
      key += "#" + std::to_string(serial++);
    }
    const char *k = in_object ? key.c_str() : nullptr;
    json_t *v = nullptr;
    bool container = false;
    switch (tag % 6) {
      case 0: {
        uint8_t n = 0;
        in.take(&n, 1);
        size_t len = n < in.left ? n : in.left;
        json_stream_textn(&s, k, (const char *)in.p, len);
        v = json_stringn((const char *)in.p, len);
        in.p += len;
        in.left -= len;
        break;
      }
      case 1: {
        long long x = 0;
        in.take(&x, sizeof x);
        json_stream_int(&s, k, x);
        v = json_integer(x);
        break;
      }
      case 2: {
        double x = 0;
        in.take(&x, sizeof x);
        json_stream_real(&s, k, x);
        v = json_real(x);
        break;
      }
      case 3: case 4:
        if (depth == JSON_STREAM_DEPTH) continue;
        container = true;
        v = tag % 6 == 3 ? json_object() : json_array();
        if (tag % 6 == 3)
          json_stream_open_object(&s, k);
        else
          json_stream_open_array(&s, k);
        break;
      default:
        if (depth > 1) {
          json_decref(stack[--depth]);
          json_stream_close(&s);
        }
        continue;
    }
    /* Kept alive for the levels below it even when it is left out. */
    if (container) json_incref(v);
    int rc = in_object ? json_object_set_new(parent, k, v) : json_array_append_new(parent, v);
    (void)rc;
    if (container) stack[depth++] = v;
  }
  while (depth > 1) {
    json_stream_close(&s);
    json_decref(stack[--depth]);
  }
  json_stream_close(&s);
  if (json_stream_flush(&s) != 0) abort();

  char *want = json_dumps(stack[0], JSON_COMPACT);
  if (!want || out != want) {
    fprintf(stderr, "writer: %s\njansson: %s\n", out.c_str(), want ? want : "(null)");
    abort();
  }
  free(want);
  json_decref(stack[0]);
  return 0;
}
