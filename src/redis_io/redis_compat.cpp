/* The client library's layout, for hiredis 0.14 and 1.x. */
#include "redis_io/redis_compat.h"

#include <hiredis/sds.h>
#include <stdio.h>

bool redis_compat_set_error(redisContext *c, int type, const char *text) {
  c->err = type;
  snprintf(c->errstr, sizeof c->errstr, "%s", text);
  return false;
}

bool redis_compat_take_reader_error(redisContext *c) {
  return redis_compat_set_error(c, c->reader->err, c->reader->errstr);
}

bool redis_compat_output_pending(const redisContext *c) { return sdslen(c->obuf) != 0; }

void *redis_compat_refuse_double(const redisReadTask *, double, char *, size_t) { return nullptr; }
void *redis_compat_refuse_bool(const redisReadTask *, int) { return nullptr; }

/* The library's own builders, as every reader it creates gets them: its
 * table is one static of its own, which outlives every reader. */
static const redisReplyObjectFunctions *library_builders() {
  static const redisReplyObjectFunctions *fn = [] {
    redisReader *r = redisReaderCreate();
    const redisReplyObjectFunctions *f = r ? r->fn : nullptr;
    if (r) redisReaderFree(r);
    return f;
  }();
  return fn;
}

static void *library_text(const redisReadTask *task, char *str, size_t len) {
  return library_builders()->createString(task, str, len);
}
static void *library_array(const redisReadTask *task, size_t elements) {
#if HIREDIS_MAJOR >= 1
  return library_builders()->createArray(task, elements);
#else
  /* An int to begin with (RedisResp2Functions). */
  return library_builders()->createArray(task, (int)elements);
#endif
}
static void *library_integer(const redisReadTask *task, long long value) {
  return library_builders()->createInteger(task, value);
}
static void *library_nil(const redisReadTask *task) { return library_builders()->createNil(task); }

const redisReplyObjectFunctions *redis_compat_library_functions() {
  if (!library_builders()) return nullptr;
  return &RedisResp2Functions<library_text, library_array, library_integer, library_nil, freeReplyObject>::table;
}

void redis_compat_prepare(redisContext *c) {
  if (const redisReplyObjectFunctions *fn = redis_compat_library_functions())
    redis_compat_set_builders(c->reader, fn, nullptr);
#if HIREDIS_MAJOR >= 1
  redisSetPushCallback(c, nullptr);
#endif
}
