/* Store answers without a heap object per element: answers built in one
 * arena, and a listing's texts packed in one buffer. */
#ifndef VUMOQ_REDIS_REPLY_ARENA_H
#define VUMOQ_REDIS_REPLY_ARENA_H

#include <hiredis/hiredis.h>
#include <hiredis/read.h>
#include <stddef.h>
#include <stdint.h>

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
  ReplyArena() = default;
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
  Block *first_ = nullptr, *cur_ = nullptr;
  size_t used_ = 0;
};

/* Answers read by `reader` (a connection's: `ctx->reader`; NULL for none)
 * while one of these lives are built in `arena`
 * (they live until the arena takes them back, and nobody frees them); the
 * connection's own builders come back with it. An answer cut short by a
 * broken connection stays the arena's as well, so that closing the
 * connection later frees nothing of it. */
class ReplyArenaScope {
 public:
  ReplyArenaScope(redisReader *reader, ReplyArena *arena);
  ~ReplyArenaScope();
  ReplyArenaScope(const ReplyArenaScope &) = delete;
  ReplyArenaScope &operator=(const ReplyArenaScope &) = delete;

 private:
  redisReader *reader_;
  redisReplyObjectFunctions *fn_;
  void *privdata_;
};

/* A copy of `r` made as the client library makes its answers, to be
 * released with freeReplyObject (redis_io_reply_free); NULL for NULL or
 * when memory ran out. */
redisReply *redis_reply_copy(const redisReply *r);

/* A listing's answer kept as its texts packed one after the other: the
 * answer itself (`reply`: its type and number of elements, and its text
 * when it is no array) and per element its text, or none for an element
 * that gives none (nil, an array). What count() and at() give is what
 * redis_io_array_length and redis_io_get_item give for the whole answer,
 * the same debug line included. */
class RedisTextList {
 public:
  RedisTextList() = default;
  ~RedisTextList();
  RedisTextList(const RedisTextList &) = delete;
  RedisTextList &operator=(const RedisTextList &) = delete;

  /* The answer as it came (its elements left out); NULL when none did. */
  redisReply *reply() const { return reply_; }
  size_t count() const;
  /* The text of element `i` (of the answer itself when it is no array);
   * NULL past the end or for an element that gives none. */
  const char *at(size_t i) const;
  /* Bytes held, for the benchmarks. */
  size_t footprint() const { return texts_cap_ + offsets_cap_ * sizeof(uint32_t); }

  /* Reads one answer from `ctx` into the list, replacing what it held;
   * the result of redisGetReply. */
  int read(redisContext *ctx);
  /* Parses one whole answer from `wire` (`len` bytes) as the connection
   * would: 0 when it was complete, -1 otherwise. For the tests. */
  int parse(const char *wire, size_t len);
  /* Forgets the answer (after an error answer was screened out). */
  void clear();

 private:
  static void *create_string(const redisReadTask *task, char *str, size_t len);
  static void *create_array(const redisReadTask *task, int elements);
  static void *create_integer(const redisReadTask *task, long long value);
  static void *create_nil(const redisReadTask *task);
  static void free_object(void *) {}
  static redisReplyObjectFunctions functions;
  int read_with(redisReader *reader, redisContext *ctx);
  void *element(const redisReadTask *task, const char *text, size_t len);
  bool append(const char *text, size_t len);

  ReplyArena arena_; /* the answer itself */
  redisReply *reply_ = nullptr;
  redisReply placeholder_; /* what the library gets for each element */
  char *texts_ = nullptr;
  size_t texts_len_ = 0, texts_cap_ = 0;
  uint32_t *offsets_ = nullptr; /* per element, NO_TEXT or the start of its text */
  size_t offsets_cap_ = 0;
  bool failed_ = false; /* memory ran out */
};

#endif
