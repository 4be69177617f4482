/* A streaming JSON writer for replies whose members are known in advance:
 * writes the compact text that jansson's json_dumps(JSON_COMPACT) gives for
 * the same document, through a fixed buffer, without building the document.
 * Failures: sticky in the writer (`failed`): a refused sink or too deep a
 * nesting stops all further output; a value left out is -1 from its call. */
#ifndef VUMOQ_JSON_STREAM_H
#define VUMOQ_JSON_STREAM_H

#include <stddef.h>

/* Takes `len` bytes of output; 0 when taken. The writer knows no more of
 * where its text goes than this function and its `ctx`. */
typedef int (*JsonStreamSink)(void *ctx, const char *data, size_t len);

enum { JSON_STREAM_BUFFER = 2048, JSON_STREAM_DEPTH = 16 };

/* The writer's whole state; it lives on the caller's stack. Every value
 * call takes the member's `key` (inside an array, and at the top level,
 * the key is ignored; an object member without one is left out). A value that jansson would not create (text that is not valid
 * UTF-8, a real that is not finite) is left out, as a json_object_set_new
 * or json_array_append_new of the NULL value leaves it out; so is a member
 * whose key is not valid UTF-8, containers included (everything up to the
 * matching json_stream_close). Keys must differ within an object: jansson
 * keeps one member per key, this writer writes each. */
struct JsonStream {
  JsonStreamSink sink;
  void *ctx;
  size_t len;
  int depth;
  int skip;   /* levels opened under a key that was left out */
  int failed; /* the sink refused output or the nesting went too deep */
  unsigned char first[JSON_STREAM_DEPTH];
  unsigned char array[JSON_STREAM_DEPTH];
  char buf[JSON_STREAM_BUFFER];
};

void json_stream_init(JsonStream *s, JsonStreamSink sink, void *ctx);

/* Each returns 0 when the value was written, -1 when it was left out. */
int json_stream_open_object(JsonStream *s, const char *key);
int json_stream_open_array(JsonStream *s, const char *key);
/* Closes the innermost open object or array. */
void json_stream_close(JsonStream *s);
/* NULL `text` is left out, as json_string(NULL) is. */
int json_stream_text(JsonStream *s, const char *key, const char *text);
/* The `len` bytes at `text`, which may hold NUL bytes (written as \u0000). */
int json_stream_textn(JsonStream *s, const char *key, const char *text, size_t len);
int json_stream_int(JsonStream *s, const char *key, long long value);
int json_stream_real(JsonStream *s, const char *key, double value);
int json_stream_bool(JsonStream *s, const char *key, int value);
int json_stream_null(JsonStream *s, const char *key);

/* The member name `key` (and the comma before it) of a value whose text
 * the caller then gives with json_stream_raw, e.g. a jansson dump of it. */
int json_stream_key(JsonStream *s, const char *key);
/* `len` bytes as they are: part of a value's text. */
int json_stream_raw(JsonStream *s, const char *text, size_t len);

/* Hands the buffered output to the sink; 0 when everything written so far
 * was taken. */
int json_stream_flush(JsonStream *s);

/* 1 when the `len` bytes at `text` are UTF-8 as jansson accepts it (no
 * overlong forms, no surrogates, nothing above U+10FFFF). */
int json_stream_utf8_valid(const char *text, size_t len);

#endif
