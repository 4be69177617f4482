/* Pipelined store reads: slots of appended commands, their answers collected in order, and the reads over them. */
#include "redis_io/redis_io_pipeline.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include "base/log.h"
#include "base/vq_assert.h"
#include "redis_io/redis_compat.h"
#include "redis_io/redis_io_format.h"
#include "redis_io/redis_read.h"

RedisPipe::RedisPipe(RedisIo *io) : rio_(io) {}

RedisPipe::~RedisPipe() { release(0); }

/* The room kept for commands before they are sent: they leave in a few
 * large writes rather than one by one. */
enum { PENDING_BYTES = 8192, COMMAND_BYTES = 512 };

/* Sends `len` bytes of commands: straight to the socket while the client
 * library holds none of its own to send before them, so that its output
 * buffer, which doubles to hold what it is given, is not filled with a
 * second copy of them; behind its own otherwise. A failed write is the
 * context's error, as the library's would be, and no answer is then
 * waited for. */
static void redis_io_send_commands(redisContext *c, const char *data, size_t len) {
  if (!c || redis_compat_error(c)) return;
  if (redis_compat_output_pending(c)) {
    redisAppendFormattedCommand(c, data, len);
    return;
  }
  while (len) {
    ssize_t n = send(redis_compat_fd(c), data, len, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      redis_compat_set_error(c, REDIS_ERR_IO, strerror(errno));
      return;
    }
    data += n;
    len -= (size_t)n;
  }
}

/* Sends the commands appended so far. */
static void redis_io_send_pending(RedisIo *io) {
  if (!io->pending_len) return;
  redis_io_send_commands(io->ctx, io->pending, io->pending_len);
  io->pending_len = 0;
}

/* Room for `n` more bytes of commands at the end of the pending ones;
 * NULL when there is none (the command then goes to the library itself). */
static char *redis_io_pending_room(RedisIo *io, size_t n) {
  if (!io->pending) {
    io->pending = (char *)malloc(PENDING_BYTES);
    if (!io->pending) return nullptr;
    io->pending_cap = PENDING_BYTES;
    io->pending_len = 0;
  }
  if (io->pending_cap - io->pending_len < n) redis_io_send_pending(io);
  return n <= io->pending_cap ? io->pending + io->pending_len : nullptr;
}

redisContext *RedisPipe::open_slot(const char *cmd) {
  VQ_ASSERT(count_ < REDIS_PIPE_SLOTS);
  const size_t slot = count_++;
  slot_[slot].cmd = cmd;
  slot_[slot].reply = nullptr;
  slot_[slot].queued = false;
  slot_[slot].args = 0;
  slot_[slot].shape_checked = false;
  /* A connection that broke stays broken for the request: nothing more is
   * queued on it, and the slot's answer stays missing. */
  if (redis_io_failed(rio_)) return nullptr;
  redisContext *c = redis_io_link(rio_);
  if (!c || redis_compat_error(c)) return nullptr;
  if (!owed_) {
    owed_ = true;
    owed_from_ = rio_->queued;
  } else {
    VQ_ASSERT(rio_->last_sender == this);
  }
  return c;
}

void RedisPipe::close_slot(size_t slot, bool queued) {
  slot_[slot].queued = queued;
  if (queued) {
    rio_->queued++;
    rio_->last_sender = this;
  }
}

/* The arguments of a command format: one per word, as a value placed by
 * %s stays one argument. Counted only for a merged read's answer. */
static uint32_t format_args(const char *cmd) {
  uint32_t n = 0;
  for (const char *p = cmd; *p;) {
    while (*p == ' ') p++;
    if (!*p) break;
    n++;
    while (*p && *p != ' ') p++;
  }
  return n;
}

size_t RedisPipe::vappend(const char *cmd, va_list ap) {
  const size_t slot = count_;
  redisContext *c = open_slot(cmd);
  if (!c) return slot;
  /* The library's own formatting is slow (a character at a time); the
   * store's commands are formatted here to the same bytes, straight into
   * the pending commands, and anything else is left to it. */
  char format[256];
  const char *sent = redis_io_send_format(rio_, cmd, format, sizeof format);
  if (char *room = redis_io_pending_room(rio_, COMMAND_BYTES)) {
    va_list copy;
    va_copy(copy, ap);
    int n = redis_io_vformat_keyed(room, COMMAND_BYTES, cmd, sent, copy);
    va_end(copy);
    if (n >= 0) {
      rio_->pending_len += (size_t)n;
      close_slot(slot, true);
      return slot;
    }
  }
  redis_io_send_pending(rio_);
  close_slot(slot, redisvAppendCommand(c, sent, ap) == REDIS_OK);
  return slot;
}

size_t RedisPipe::append_formatted(const char *cmd, const char *text, size_t len) {
  const size_t slot = count_;
  redisContext *c = open_slot(cmd);
  if (!c) return slot;
  /* Its count of arguments heads the text. */
  uint32_t args = 0;
  for (size_t i = 1; i < len && i < 11 && text[0] == '*' && text[i] >= '0' && text[i] <= '9'; i++)
    args = args * 10 + (uint32_t)(text[i] - '0');
  slot_[slot].args = args;
  /* A large text (a batch's MGET) goes to the library as it is, after the
   * commands before it: copying it here first would only copy it twice. */
  char *room = len <= PENDING_BYTES / 4 ? redis_io_pending_room(rio_, len) : nullptr;
  if (room) {
    memcpy(room, text, len);
    rio_->pending_len += len;
    close_slot(slot, true);
    return slot;
  }
  redis_io_send_pending(rio_);
  redis_io_send_commands(c, text, len);
  close_slot(slot, !redis_compat_error(c));
  return slot;
}

size_t RedisPipe::append(const char *cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  size_t slot = vappend(cmd, ap);
  va_end(ap);
  return slot;
}

void RedisPipe::flush() {
  redis_io_send_pending(rio_);
  redisContext *c = rio_->ctx;
  if (!owed_ || !c) return;
  int done = 0;
  while (!done && redisBufferWrite(c, &done) == REDIS_OK) {
  }
}

void RedisPipe::collect() {
  /* The first answer wanted writes every queued command; the client
   * library then reads on until each answer is complete. After an I/O
   * error it keeps the error and answers nothing more, so the slots of a
   * broken connection stay empty without waiting. */
  redis_io_send_pending(rio_);
  redisContext *c = rio_->ctx;
  VQ_ASSERT(!owed_ || rio_->answered == owed_from_);
  ReplyArenaScope scope(c && !redis_compat_error(c) && collected_ < count_ ? redis_compat_reader(c) : nullptr, &arena_);
  for (; collected_ < count_; collected_++) {
    slot_[collected_].mark = arena_.mark();
    void *r = nullptr;
    if (slot_[collected_].queued) {
      rio_->answered++;
      if (c && !redis_compat_error(c) && redis_io_get_reply(c, &r) != REDIS_OK) r = nullptr;
    }
    redisReply *reply = (redisReply *)r;
    /* A key of another type reads as a missing one already for the
     * choice of later commands (peek). */
    if (reply && reply->type == REDIS_REPLY_ERROR && strncmp(reply->str, "WRONGTYPE", 9) == 0)
      reply = redis_io_screen_held(rio_, reply, nullptr);
    slot_[collected_].reply = reply;
  }
  owed_ = false;
}

void RedisPipe::release(size_t first) {
  VQ_ASSERT(first <= count_);
  collect();
  if (first < count_) arena_.reset(slot_[first].mark);
  count_ = collected_ = first;
}

const redisReply *RedisPipe::peek(size_t slot) const {
  VQ_ASSERT(slot < collected_);
  return slot_[slot].reply;
}

const redisReply *RedisPipe::take(size_t slot, const char *cmd) {
  VQ_ASSERT(slot < collected_ && slot_[slot].cmd == cmd);
  if (redis_io_failed(rio_)) return nullptr;
  /* Screened when read, not when collected: the failure and its log line
   * come where one command at a time would meet them. The slot keeps nothing of
   * an error answer. */
  slot_[slot].reply = redis_io_screen_held(rio_, slot_[slot].reply, cmd);
  return slot_[slot].reply;
}

int redis_io_read_int(RedisPipe *pipe, size_t slot, int32_t *i, const char *cmd) {
  return redis_io_reply_int(pipe->take(slot, cmd), i, cmd);
}

int redis_io_read_str(RedisPipe *pipe, size_t slot, const char **v, const char *cmd) {
  return redis_io_reply_str(pipe->take(slot, cmd), v, cmd);
}

int redis_io_read(RedisPipe *pipe, size_t slot, const redisReply **reply, const char *cmd) {
  *reply = pipe->take(slot, cmd);
  return *reply ? REDIS_IO_OK : REDIS_IO_NO_ANSWER;
}

const redisReply *redis_io_element(const redisReply *r, size_t index) {
  if (!r || r->type != REDIS_REPLY_ARRAY) return r;
  return index < r->elements ? r->element[index] : nullptr;
}

/* The elements of a merged read's answer: MGET has one per key, HMGET one
 * per field after the key; SIZE_MAX for any other command. */
static size_t merged_length(const char *cmd, uint32_t args) {
  if (strncmp(cmd, "MGET", 4) == 0 && (cmd[4] == ' ' || !cmd[4]) && args >= 1) return args - 1;
  if (strncmp(cmd, "HMGET", 5) == 0 && (cmd[5] == ' ' || !cmd[5]) && args >= 2) return args - 2;
  return SIZE_MAX;
}

const redisReply *redis_io_merged_element(RedisIo *rio, const redisReply *r, size_t index, size_t length,
                                          const char *cmd) {
  if (redis_io_failed(rio)) return nullptr;
  if (!r) {
    redis_io_fail(rio, REDIS_IO_LOST);
    return nullptr;
  }
  if (r->type == REDIS_REPLY_NIL) return r;
  if (r->type != REDIS_REPLY_ARRAY || (length != SIZE_MAX && r->elements != length)) {
    log_error("%s returned an answer of the wrong shape\n", cmd);
    redis_io_fail(rio, REDIS_IO_ERROR_ANSWER);
    return nullptr;
  }
  /* An error element is no value: the one read would have had it as its
   * error answer. */
  return redis_io_screen_held(rio, index < r->elements ? r->element[index] : nullptr, cmd);
}

const redisReply *RedisPipe::take_element(size_t slot, size_t index, const char *cmd) {
  VQ_ASSERT(slot < collected_);
  if (redis_io_failed(rio_)) return nullptr;
  Slot &s = slot_[slot];
  /* The answer's shape is the same for each of its elements: checked at
   * the first one taken (a failure there fails the request for good). */
  size_t length = SIZE_MAX;
  if (!s.shape_checked) {
    s.shape_checked = true;
    s.reply = redis_io_screen_held(rio_, s.reply, cmd);
    length = merged_length(s.cmd, s.args ? s.args : format_args(s.cmd));
  }
  return redis_io_merged_element(rio_, s.reply, index, length, cmd);
}

const char *RedisPipe::peek_element_text(size_t slot, size_t index) const {
  const redisReply *r = peek(slot);
  if (!r || r->type != REDIS_REPLY_ARRAY) return nullptr;
  const char *v = nullptr;
  return redis_io_reply_str(redis_io_element(r, index), &v, nullptr) == 0 ? v : nullptr;
}

redisReply *RedisPipe::detach(size_t slot) {
  VQ_ASSERT(slot < collected_);
  redisReply *r = slot_[slot].reply;
  if (!r || r->type == REDIS_REPLY_ERROR) return nullptr;
  slot_[slot].reply = nullptr;
  return redis_reply_copy(r);
}

const redisReply *RedisPipe::take_merged(size_t slot, const char *cmd) {
  VQ_ASSERT(slot < collected_);
  if (redis_io_failed(rio_)) return nullptr;
  slot_[slot].reply = redis_io_screen_held(rio_, slot_[slot].reply, cmd);
  return slot_[slot].reply;
}
