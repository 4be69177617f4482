/* The one place that knows the client library's layout: its context's
 * members, its reader's, and its table of answer builders, for hiredis
 * 0.14 and 1.x alike (HIREDIS_MAJOR). Everything else goes through these.
 *
 * The daemon speaks RESP2 and never asks for RESP3. hiredis 1.x's reader
 * still builds RESP3 values when a store (or something posing as one)
 * sends them; the builders here refuse every type the daemon does not
 * expect, at any depth, so that the reader fails as 0.14's does on those
 * type bytes: the connection is in error and the answer never reaches a
 * handler. */
#ifndef VUMOQ_REDIS_COMPAT_H
#define VUMOQ_REDIS_COMPAT_H

#include <hiredis/hiredis.h>
#include <hiredis/read.h>
#include <stddef.h>

#ifndef HIREDIS_MAJOR
#error "hiredis.h declares no HIREDIS_MAJOR"
#endif

/* ---- the context ---- */

/* The error the library recorded on `c` (0: none), and its text. */
inline int redis_compat_error(const redisContext *c) { return c->err; }
inline const char *redis_compat_error_text(const redisContext *c) { return c->errstr; }
/* Records an error on `c` as the library does: false. */
bool redis_compat_set_error(redisContext *c, int type, const char *text);
/* The error of `c`'s reader made the context's: false. */
bool redis_compat_take_reader_error(redisContext *c);
inline int redis_compat_fd(const redisContext *c) { return c->fd; }
inline redisReader *redis_compat_reader(const redisContext *c) { return c->reader; }
/* Whether the library holds commands of its own not written yet. */
bool redis_compat_output_pending(const redisContext *c);
/* Readies a new connection: its reader builds the library's own answers
 * and refuses those of a type the daemon does not expect; 1.x's out of
 * band handler of pushes is taken away, so that nothing is answered
 * behind the daemon's back. */
void redis_compat_prepare(redisContext *c);

/* ---- the reader ---- */

/* A reader's builders and their private data. */
struct RedisReaderBuilders {
  redisReplyObjectFunctions *fn;
  void *privdata;
};
inline RedisReaderBuilders redis_compat_builders(const redisReader *r) { return {r->fn, r->privdata}; }
/* The library takes the table by a pointer that is not const, and only reads it. */
inline void redis_compat_set_builders(redisReader *r, const redisReplyObjectFunctions *fn, void *privdata) {
  r->fn = const_cast<redisReplyObjectFunctions *>(fn);
  r->privdata = privdata;
}
inline void redis_compat_set_privdata(redisReader *r, void *privdata) { r->privdata = privdata; }
/* The most of its buffer, once read, that the reader keeps (0: all of it). */
inline void redis_compat_set_max_buffer(redisReader *r, size_t bytes) { r->maxbuf = bytes; }
/* Whether the reader holds part of an answer, and forgetting it (it is
 * then freed by no one: for builders that free nothing). */
inline bool redis_compat_reader_busy(const redisReader *r) { return r->reply != nullptr; }
inline void redis_compat_reader_forget(redisReader *r) { r->reply = nullptr; }

/* ---- the answer builders ---- */

/* The daemon's builders, one signature whatever the version: an array's
 * count is a size_t (0.14 gives an int, 1.x a size_t). */
using RedisTextBuilder = void *(*)(const redisReadTask *, char *, size_t);
using RedisArrayBuilder = void *(*)(const redisReadTask *, size_t);
using RedisIntegerBuilder = void *(*)(const redisReadTask *, long long);
using RedisNilBuilder = void *(*)(const redisReadTask *);
using RedisFreeObject = void (*)(void *);

/* The types of text the daemon takes: RESP2's bulk, status and error. */
inline bool redis_compat_resp2_text(int type) {
  return type == REDIS_REPLY_STRING || type == REDIS_REPLY_STATUS || type == REDIS_REPLY_ERROR;
}
void *redis_compat_refuse_double(const redisReadTask *, double, char *, size_t);
void *redis_compat_refuse_bool(const redisReadTask *, int);

/* The library's table over the daemon's builders, filled member by member
 * for the version compiled against. A builder that returns NULL fails the
 * reader, whose error then reads "Out of memory"; each refused type does
 * that (on 0.14 its type byte is a protocol error before any builder). */
template <RedisTextBuilder Text, RedisArrayBuilder Array, RedisIntegerBuilder Integer, RedisNilBuilder Nil,
          RedisFreeObject Free>
class RedisResp2Functions {
  /* 1.x builds a verbatim text and a big number with createString. */
  static void *text(const redisReadTask *task, char *str, size_t len) {
    return redis_compat_resp2_text(task->type) ? Text(task, str, len) : nullptr;
  }
#if HIREDIS_MAJOR >= 1
  /* ... and a map, a set and a push with createArray. */
  static void *array(const redisReadTask *task, size_t elements) {
    return task->type == REDIS_REPLY_ARRAY ? Array(task, elements) : nullptr;
  }
#else
  static void *array(const redisReadTask *task, int elements) {
    return elements >= 0 ? Array(task, (size_t)elements) : nullptr;
  }
#endif
  /* RESP2's nils are a text's ("$-1") and an array's ("*-1"); 1.x builds
   * RESP3's null ("_") and the nils of its other types with createNil too. */
  static void *nil(const redisReadTask *task) {
    return task->type == REDIS_REPLY_STRING || task->type == REDIS_REPLY_ARRAY ? Nil(task) : nullptr;
  }
  static constexpr redisReplyObjectFunctions make() {
    redisReplyObjectFunctions f{};
    f.createString = text;
    f.createArray = array;
    f.createInteger = Integer;
    f.createNil = nil;
#if HIREDIS_MAJOR >= 1
    f.createDouble = redis_compat_refuse_double;
    f.createBool = redis_compat_refuse_bool;
#endif
    f.freeObject = Free;
    return f;
  }

 public:
  static constexpr redisReplyObjectFunctions table = make();
};

/* A reader of its own with `fn`'s builders (NULL when memory ran out). */
inline redisReader *redis_compat_reader_create(const redisReplyObjectFunctions *fn) {
  return redisReaderCreateWithFunctions(const_cast<redisReplyObjectFunctions *>(fn));
}
/* The table redis_compat_prepare gives a connection's reader: the
 * library's own answers (freed with freeReplyObject), RESP2's alone. */
const redisReplyObjectFunctions *redis_compat_library_functions();

#endif
