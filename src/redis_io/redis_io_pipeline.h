/* Pipelined store reads: many commands sent together, each answer read as the one-command operations read it.
 * Failures: the connection's (redis_io.h): a read of a pipeline fails the
 * request as a single command's would. */
#ifndef VUMOQ_REDIS_IO_PIPELINE_H
#define VUMOQ_REDIS_IO_PIPELINE_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "redis_io/redis_io.h"
#include "redis_io/redis_io_format.h"
#include "redis_io/redis_reply_arena.h"

/* The commands one pipeline holds at a time. Listings read their items in
 * batches that fit, so the answers in memory stay bounded whatever the
 * size of the store. */
enum { REDIS_PIPE_SLOTS = 1024 };

/* A slot number that no read may take: a command that was not appended. */
static const size_t REDIS_PIPE_NONE = (size_t)-1;

/* Commands are appended to slots and go out together at the next flush or
 * collect; collect waits for all of their answers, in order. Each slot
 * keeps its command's format text (what the log lines quote) and its answer
 * until the slot is released. The answers are built in the pipeline's
 * arena, which takes them back when their slots are released and serves
 * the next batch with the same memory: no heap object per answer or
 * element, and nothing of them to free. Nothing is logged while appending or
 * collecting: the log lines come from the reads below, in the order the
 * listing reads its answers, which is the order in which one command at a
 * time would be sent.
 *
 * A store failure: once a read finds no answer or an error answer (see
 * redis_io_cmd), every later read of the request finds none either, in any
 * pipeline, whichever answers did arrive. That is what the one-command
 * operations give, since they send nothing more once the request saw a
 * failure: the reads before the first failed one got theirs, none after it
 * did.
 *
 * Answers come in the order the commands went out. So pipelines collect in
 * the order they sent; a pipeline whose answers are owed appends no more
 * once another one sent after it; and no other command goes out while
 * answers are owed. Reads, which only take collected answers, may come at
 * any time. Two pipelines in turn thus let the store answer one batch while
 * the listing builds the one before.
 *
 * On the stack, one or two per listing; the destructor waits for answers
 * still owed (the connection stays in step) and releases them all. */
class RedisPipe {
 public:
  explicit RedisPipe(RedisIo *io);
  ~RedisPipe();
  RedisPipe(const RedisPipe &) = delete;
  RedisPipe &operator=(const RedisPipe &) = delete;

  /* Appends one printf-style command, its conversions those of
   * redis_io_cmd (a value placed by %s stays one argument). Returns its
   * slot; there must be room(). */
  size_t append(const char *cmd, ...) __attribute__((format(printf, 2, 3)));
  size_t vappend(const char *cmd, va_list ap) __attribute__((format(printf, 2, 0)));
  /* Appends a command already in the protocol's form (`len` bytes at
   * `text`), its reads taking it with the format `cmd`; returns its slot. */
  size_t append_formatted(const char *cmd, const char *text, size_t len);
  /* The connection the pipeline's commands go over. */
  RedisIo *io() const { return rio_; }
  /* Slots left for appending. */
  size_t room() const { return REDIS_PIPE_SLOTS - count_; }
  /* The next slot that append() gives. */
  size_t end() const { return count_; }
  /* Sends what was appended, without waiting for the answers. */
  void flush();
  /* Sends what was appended and waits for its answers. */
  void collect();
  /* Releases the slots from `first` on (collecting them first). */
  void release(size_t first);
  /* A collected answer as it came (NULL: none), for choosing the commands
   * of a later stage; reading it is left to the reads below. */
  const redisReply *peek(size_t slot) const;
  /* The answer a read of `slot` with the format `cmd` gets: NULL once an
   * answer was missing. */
  const redisReply *take(size_t slot, const char *cmd);
  /* The answer of a merged read as the single read `cmd` that it
   * replaces gets it (the log line of a failed answer quotes `cmd`). */
  const redisReply *take_merged(size_t slot, const char *cmd);
  /* Element `index` of a merged read's answer (MGET, HMGET), as the one
   * read it stands for gets its answer: `cmd` is that read's format, for
   * the log line of a failed answer. A nil answer (a key of another type)
   * stands for each of its elements. An error element, or an answer that
   * is no array of one element per key or field, fails the request as an
   * error answer of the one read would (redis_io_merged_element). */
  const redisReply *take_element(size_t slot, size_t index, const char *cmd);
  /* The text of element `index` of a collected answer; NULL for any other. */
  const char *peek_element_text(size_t slot, size_t index) const;
  /* Hands over a copy of a collected answer, for the caller to release
   * with redis_io_reply_free (NULL for an error answer, which is left to
   * the reads, or when memory ran out); the slot keeps none. */
  redisReply *detach(size_t slot);

 private:
  /* Takes the next slot for `cmd`: the connection to queue it on, or NULL
   * (the slot's answer then stays missing). */
  redisContext *open_slot(const char *cmd);
  /* Records whether the command of `slot` was queued. */
  void close_slot(size_t slot, bool queued);
  RedisIo *rio_;
  size_t count_ = 0;     /* slots in use */
  size_t collected_ = 0; /* slots whose answers are in */
  bool owed_ = false;    /* answers are owed from `owed_from_` on (rio_->queued's count) */
  uint32_t owed_from_ = 0;
  /* One record per slot, so that a batch's few slots touch few pages of
   * the pipeline's (stack) memory. */
  struct Slot {
    const char *cmd;
    redisReply *reply;     /* in arena_ */
    ReplyArena::Mark mark; /* where the slot's answer begins in arena_ */
    bool queued;           /* the command went out, or waits among the pending ones */
    uint32_t args;         /* its arguments, the command's name included (0: not counted yet) */
    bool shape_checked;    /* the answer's shape was checked, as a merged read's */
  };
  Slot slot_[REDIS_PIPE_SLOTS];
  ReplyArena arena_;
};

/* Element `index` of `r`: an array's element, NULL past its end or for
 * no answer, `r` itself for any other answer. */
const redisReply *redis_io_element(const redisReply *r, size_t index);

/* Element `index` of the answer `r` of a merged read of `length` keys or
 * fields (SIZE_MAX: of any length), as the single read `cmd` it stands
 * for gets its answer: a nil answer stands for each element; an answer
 * that is no array of `length` elements is logged and fails the request
 * (`failed` set, NULL), and so is an error element, with the log line of
 * an error answer of `cmd` (redis_io_screen). */
const redisReply *redis_io_merged_element(RedisIo *rio, const redisReply *r, size_t index, size_t length,
                                          const char *cmd);

/* The reads of a listing: each takes the answer collected for `slot`,
 * whose command was appended with the format `cmd`, and reads it as the
 * one-command operation of that format reads its answer (redis_io.h), with
 * the same results, texts and log lines. A text lives as long as its slot. */
int redis_io_read_int(RedisPipe *pipe, size_t slot, int32_t *i, const char *cmd);
int redis_io_read_str(RedisPipe *pipe, size_t slot, const char **v, const char *cmd);
/* The answer itself: 0 with it in *reply, -1 with NULL. */
int redis_io_read(RedisPipe *pipe, size_t slot, const redisReply **reply, const char *cmd);

#endif
