/* Store answers without a heap object per element: answers built in one
 * arena, and a listing's texts packed in one buffer. */
#ifndef VUMOQ_REDIS_REPLY_ARENA_H
#define VUMOQ_REDIS_REPLY_ARENA_H

#include <hiredis/hiredis.h>
#include <hiredis/read.h>
#include <stddef.h>
#include <stdint.h>

#include "redis_io/redis_compat.h"

/* Memory handed out in order from a few large blocks and taken back in
 * the reverse order, to a mark: the answers of a batch are released
 * together, and the blocks serve the next batch. The blocks go with the
 * arena. */
class ReplyArena {
 public:
  struct Mark {
    void *block;
    size_t used;
  };
  /* Blocks of `block` bytes (a batch's answers take a few of 16 KiB),
   * and of their own size for anything larger. */
  explicit ReplyArena(size_t block = 16 * 1024) : block_(block) {}
  ~ReplyArena();
  ReplyArena(const ReplyArena &) = delete;
  ReplyArena &operator=(const ReplyArena &) = delete;

  /* `size` bytes aligned for any reply field; NULL when memory ran out. */
  void *alloc(size_t size);
  /* Where the next allocation goes; reset() to it takes back everything
   * allocated after it. */
  Mark mark() const { return Mark{cur_, cur_ ? used_ : 0}; }
  void reset(Mark m);

 private:
  struct Block;
  size_t block_;
  Block *first_ = nullptr, *cur_ = nullptr;
  size_t used_ = 0;
};

/* Answers read by `reader` (a connection's `ctx->reader`; NULL for none)
 * while one of these lives are built in `arena`: they live until the arena
 * takes them back, and nobody frees them. The reader's own builders come
 * back with the end of the scope. An answer cut short by a broken
 * connection stays the arena's as well, so that closing the connection
 * later frees nothing of it; a reader that holds part of an answer of its
 * own builders is left to them. */
class ReplyArenaScope {
 public:
  ReplyArenaScope(redisReader *reader, ReplyArena *arena);
  ~ReplyArenaScope();
  ReplyArenaScope(const ReplyArenaScope &) = delete;
  ReplyArenaScope &operator=(const ReplyArenaScope &) = delete;

 private:
  redisReader *reader_;
  RedisReaderBuilders kept_;
};

/* The number of items an answer gives a listing: an array's elements, one
 * for a text, integer, status or error, none for nil or no answer. */
inline size_t redis_reply_length(const redisReply *r) {
  if (!r) return 0;
  switch (r->type) {
    case REDIS_REPLY_STRING:
    case REDIS_REPLY_INTEGER:
    case REDIS_REPLY_STATUS:
    case REDIS_REPLY_ERROR:
      return 1;
    case REDIS_REPLY_ARRAY:
      return r->elements;
    default:
      return 0;
  }
}

/* A copy of `r` made as the client library makes its answers, to be
 * released with freeReplyObject (redis_io_reply_free); NULL for NULL or
 * when memory ran out. */
redisReply *redis_reply_copy(const redisReply *r);

/* A listing's answer kept as its texts packed one after the other: the
 * answer itself (`reply`: its type and number of elements, and its text
 * when it is no array) and per element its text, or none for an element
 * that gives none (nil, an array). What count() and at() give is what
 * redis_io_array_length and redis_io_get_item give for the whole answer,
 * the same debug line included.
 *
 * Read from a connection of its own (begin), the answer's elements are
 * taken in as at() asks for them, a read at a time, and those far behind
 * the furthest one asked for are let go (LISTING_WINDOW): what the list
 * holds stays bounded whatever the length of the answer. A connection that
 * breaks or times out part way sets the failure flag given to begin(), and
 * the elements not read by then give no text. A list let go before its
 * answer was read to the end closes that connection, which is then out of
 * step. */
class RedisTextList {
 public:
  /* Elements before the furthest one asked for that stay readable. */
  enum { LISTING_WINDOW = 192 };
  RedisTextList() = default;
  ~RedisTextList();
  RedisTextList(const RedisTextList &) = delete;
  RedisTextList &operator=(const RedisTextList &) = delete;

  /* The answer as it came (its elements left out); NULL when none did. */
  redisReply *reply() const { return reply_; }
  size_t count() const;
  /* The text of element `i` (of the answer itself when it is no array);
   * NULL past the end, for an element that gives none, or for one that
   * never came. */
  const char *at(size_t i);
  /* Bytes held, for the benchmarks and tests. */
  size_t footprint() const { return texts_cap_ + offsets_cap_ * sizeof(uint32_t); }

  /* Starts reading the answer of the command queued on `*link`, a
   * connection that serves the list alone (its reader keeps the list's
   * builders: see redis_text_list_attach): REDIS_OK once the answer's
   * head is in. `*failed` is set when the connection fails then or later;
   * `*link` is closed and set to NULL when it is left out of step. */
  int begin(redisContext **link, int *failed);
  /* Parses one whole answer from `wire` (`len` bytes): 0 when it was
   * complete, -1 otherwise. For the tests. */
  int parse(const char *wire, size_t len);
  /* Forgets the answer (after an error answer was screened out). */
  void clear();

 private:
  friend void redis_text_list_attach(redisContext *ctx);
  static void *create_string(const redisReadTask *task, char *str, size_t len);
  static void *create_array(const redisReadTask *task, size_t elements);
  static void *create_integer(const redisReadTask *task, long long value);
  static void *create_nil(const redisReadTask *task);
  static void free_object(void *) {}
  static const redisReplyObjectFunctions *functions();
  void *element(const redisReadTask *task, const char *text, size_t len);
  bool append(const char *text, size_t len);
  bool pull();
  void fail();
  void drop_before(size_t first);

  ReplyArena arena_{256}; /* the answer itself: its head, or an error's text */
  redisReply *reply_ = nullptr;
  redisReply placeholder_; /* what the library gets for each element */
  /* The elements from base_ to have_ (their texts, and per element the
   * start of its text or NO_TEXT). */
  char *texts_ = nullptr;
  size_t texts_len_ = 0, texts_cap_ = 0;
  uint32_t *offsets_ = nullptr;
  size_t offsets_cap_ = 0, base_ = 0, have_ = 0;
  redisContext **link_ = nullptr; /* the connection, while the answer is read from it */
  int *failed_flag_ = nullptr;
  bool done_ = true;   /* the whole answer is in, or no more of it comes */
  bool failed_ = false; /* memory ran out */
};

/* Gives the reader of `ctx`, a connection that serves text lists alone,
 * their builders for good, so that closing it at any point frees nothing
 * of theirs. */
void redis_text_list_attach(redisContext *ctx);

#endif
