/* Fuzz target: store answers built in an arena, and a listing's answer
 * kept as packed texts, read exactly as the client library's own answers
 * to the same bytes, whether they come in one read or two. */
#include <hiredis/hiredis.h>
#include <hiredis/read.h>
#include <stdint.h>
#include <string.h>

#include "fuzz/fuzz_common.h"
#include "redis_io/redis_compat.h"
#include "redis_io/redis_io.h"
#include "redis_io/redis_io_testing.h"
#include "redis_io/redis_reply_arena.h"

/* The library's builders give a count below -1 an array whose elements
 * are nowhere; the arena refuses it (no answer). */
static bool nowhere(const redisReply *r) {
  if (r->type != REDIS_REPLY_ARRAY) return false;
  if (r->elements > 0 && !r->element) return true;
  for (size_t i = 0; i < r->elements; i++)
    if (nowhere(r->element[i])) return true;
  return false;
}

/* The answers of one reader over `data`, fed in two parts: the library's
 * own answers as a connection of the daemon's builds them (RESP2's alone),
 * or an arena's. */
struct Reading {
  explicit Reading(ReplyArena *arena) : reader(redis_compat_reader_create(redis_compat_library_functions())) {
    redis_compat_set_max_buffer(reader, 0);
    scope = arena ? new ReplyArenaScope(reader, arena) : nullptr;
  }
  ~Reading() {
    delete scope;
    redisReaderFree(reader);
  }
  redisReader *reader;
  ReplyArenaScope *scope;
};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool init = (fuzz_settings_quiet(), true);
  (void)init;
  if (size < 1 || size > 65536) return 0;
  /* Counts of a billion elements only measure the allocator. */
  for (size_t i = 1; i < size; i++) {
    if (data[i] != '*') continue;
    size_t digits = 0;
    while (i + 1 + digits < size && data[i + 1 + digits] >= '0' && data[i + 1 + digits] <= '9') digits++;
    if (digits > 5) return 0;
  }
  const size_t split = data[0] % size;
  const char *wire = (const char *)data + 1;
  const size_t len = size - 1;

  ReplyArena arena;
  Reading own(nullptr), ours(&arena);
  redisReaderFeed(own.reader, wire, split);
  redisReaderFeed(ours.reader, wire, split);
  bool fed = false;
  for (int k = 0; k < 64; k++) {
    void *a = nullptr, *b = nullptr;
    const int ra = redisReaderGetReply(own.reader, &a);
    const int rb = redisReaderGetReply(ours.reader, &b);
    if (ra == REDIS_OK && a && nowhere((redisReply *)a)) {
      freeReplyObject(a);
      break;
    }
    /* An arena that ran out of memory is the only other difference. */
    FUZZ_CHECK(ra == rb);
    FUZZ_CHECK(test_replies_same((redisReply *)a, (redisReply *)b));
    if (a) {
      redisReply *copy = redis_reply_copy((redisReply *)b);
      FUZZ_CHECK(test_replies_same((redisReply *)a, copy));
      freeReplyObject(copy);
      freeReplyObject(a);
    }
    if (ra != REDIS_OK) break;
    if (!a) {
      if (fed) break;
      fed = true;
      redisReaderFeed(own.reader, wire + split, len - split);
      redisReaderFeed(ours.reader, wire + split, len - split);
    }
  }

  /* The first whole answer as a listing keeps it. */
  RedisTextList list;
  redisReply *first = nullptr;
  {
    redisReader *r = redis_compat_reader_create(redis_compat_library_functions());
    redisReaderFeed(r, wire, len);
    void *o = nullptr;
    if (redisReaderGetReply(r, &o) == REDIS_OK) first = (redisReply *)o;
    redisReaderFree(r);
  }
  const int rc = list.parse(wire, len);
  if (first && !nowhere(first)) {
    FUZZ_CHECK(rc == 0);
    FUZZ_CHECK(list.count() == redis_io_array_length(first));
    for (size_t i = 0; i <= list.count() && i < 4096; i++) {
      const char *v = nullptr;
      const bool has = redis_io_get_item(first, i, &v) == 0;
      FUZZ_CHECK(has == (list.at(i) != nullptr));
      FUZZ_CHECK(!has || strcmp(v, list.at(i)) == 0);
    }
  } else if (!first) {
    FUZZ_CHECK(rc != 0);
  }
  if (first) freeReplyObject(first);
  return 0;
}
