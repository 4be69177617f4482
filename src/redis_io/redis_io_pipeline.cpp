/* Pipelined store reads: slots of appended commands, their answers collected in order, and the reads over them. */
#include "redis_io/redis_io_pipeline.h"

#include <string.h>

#include "main/vq_assert.h"

RedisPipe::RedisPipe(RedisIo *io) : rio_(io) {}

RedisPipe::~RedisPipe() { release(0); }

/* Decimal text of `v` at `out` (room for 11 characters), as "%d" writes it. */
static size_t format_int(char *out, int v) {
  char digits[10];
  size_t n = 0, len = 0;
  unsigned u = v < 0 ? 0u - (unsigned)v : (unsigned)v;
  do digits[n++] = (char)('0' + u % 10);
  while ((u /= 10) != 0);
  if (v < 0) out[len++] = '-';
  while (n) out[len++] = digits[--n];
  return len;
}

/* "$" or "*" with the decimal `value` and the line end, at `out` (room for 23). */
static size_t format_header(char *out, char kind, size_t value) {
  char digits[20];
  size_t n = 0, len = 0;
  do digits[n++] = (char)('0' + value % 10);
  while ((value /= 10) != 0);
  out[len++] = kind;
  while (n) out[len++] = digits[--n];
  out[len++] = '\r';
  out[len++] = '\n';
  return len;
}

void redis_io_text_begin(std::string *out, size_t argc, const char *name) {
  char head[24];
  out->assign(head, format_header(head, '*', argc));
  redis_io_text_arg(out, name, "", "");
}

void redis_io_text_arg(std::string *out, const char *a, const char *b, const char *c) {
  const size_t la = strlen(a), lb = strlen(b), lc = strlen(c);
  char head[24];
  out->append(head, format_header(head, '$', la + lb + lc));
  out->append(a, la).append(b, lb).append(c, lc).append("\r\n", 2);
}

int redis_io_vformat(char *buf, size_t size, const char *cmd, va_list ap) {
  enum { PIECES = 24, ARGS = 12 };
  struct Piece {
    const char *text;
    size_t len, arg;
  } pieces[PIECES];
  char numbers[PIECES][11];
  size_t arg_len[ARGS];
  size_t np = 0, argc = 0, len = 0;
  bool touched = false;
  /* One piece of the current argument: a run of the format, or a value. */
  auto add = [&](const char *text, size_t n) {
    if (np == PIECES || argc == ARGS) return false;
    pieces[np++] = Piece{text, n, argc};
    len += n;
    touched = true;
    return true;
  };
  /* The library's rules: a space ends an argument that has anything in
   * it (an empty value counts), runs of spaces count as one, "%" at the end
   * is a character of its own. */
  for (const char *c = cmd; *c; c++) {
    if (*c == ' ') {
      if (touched && argc < ARGS) arg_len[argc++] = len;
      len = 0;
      touched = false;
    } else if (*c != '%' || c[1] == 0) {
      const char *run = c;
      while (c[1] && c[1] != ' ' && !(c[1] == '%' && c[2])) c++;
      if (!add(run, (size_t)(c - run) + 1)) return -1;
    } else {
      c++;
      bool ok;
      if (*c == 's') {
        const char *v = va_arg(ap, const char *);
        ok = add(v, strlen(v));
      } else if (*c == 'd') {
        ok = np < PIECES && add(numbers[np], format_int(numbers[np], va_arg(ap, int)));
      } else if (*c == '%') {
        ok = add(c, 1);
      } else {
        return -1;
      }
      if (!ok) return -1;
    }
  }
  if (touched) {
    if (argc == ARGS) return -1;
    arg_len[argc++] = len;
  }

  char *out = buf, *end = buf + size;
  auto put = [&](const char *text, size_t n) {
    if ((size_t)(end - out) < n) return false;
    memcpy(out, text, n);
    out += n;
    return true;
  };
  auto header = [&](char kind, size_t value) {
    char h[24];
    h[0] = kind;
    size_t n = 1 + format_int(h + 1, (int)value);
    h[n++] = '\r';
    h[n++] = '\n';
    return put(h, n);
  };
  if (!header('*', argc)) return -1;
  size_t p = 0;
  for (size_t a = 0; a < argc; a++) {
    if (arg_len[a] > 0x7fffffff || !header('$', arg_len[a])) return -1;
    for (; p < np && pieces[p].arg == a; p++)
      if (!put(pieces[p].text, pieces[p].len)) return -1;
    if (!put("\r\n", 2)) return -1;
  }
  return (int)(out - buf);
}

redisContext *RedisPipe::open_slot(const char *cmd) {
  VQ_ASSERT(count_ < REDIS_PIPE_SLOTS);
  const size_t slot = count_++;
  cmd_[slot] = cmd;
  reply_[slot] = nullptr;
  queued_[slot] = false;
  /* A connection that broke stays broken for the request: nothing more is
   * queued on it, and the slot's answer stays missing. */
  if (rio_->failed) return nullptr;
  redisContext *c = redis_io_link(rio_);
  if (!c || c->err) return nullptr;
  if (!owed_) {
    owed_ = true;
    owed_from_ = rio_->queued;
  } else {
    VQ_ASSERT(rio_->last_sender == this);
  }
  return c;
}

void RedisPipe::close_slot(size_t slot, bool queued) {
  queued_[slot] = queued;
  if (queued) {
    rio_->queued++;
    rio_->last_sender = this;
  }
}

size_t RedisPipe::vappend(const char *cmd, va_list ap) {
  const size_t slot = count_;
  redisContext *c = open_slot(cmd);
  if (!c) return slot;
  /* The library's own formatting is slow (a character at a time); the
   * store's commands are formatted here to the same bytes, and anything
   * else is left to it. */
  char text[512], format[256];
  const char *sent = redis_io_send_format(rio_, cmd, format, sizeof format);
  va_list copy;
  va_copy(copy, ap);
  int n = redis_io_vformat(text, sizeof text, sent, copy);
  va_end(copy);
  close_slot(slot, (n >= 0 ? redisAppendFormattedCommand(c, text, (size_t)n) : redisvAppendCommand(c, sent, ap)) ==
                        REDIS_OK);
  return slot;
}

size_t RedisPipe::append_formatted(const char *cmd, const char *text, size_t len) {
  const size_t slot = count_;
  redisContext *c = open_slot(cmd);
  if (!c) return slot;
  close_slot(slot, redisAppendFormattedCommand(c, text, len) == REDIS_OK);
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
  redisContext *c = rio_->ctx;
  VQ_ASSERT(!owed_ || rio_->answered == owed_from_);
  ReplyArenaScope scope(c && !c->err && collected_ < count_ ? c->reader : nullptr, &arena_);
  for (; collected_ < count_; collected_++) {
    mark_[collected_] = arena_.mark();
    void *r = nullptr;
    if (queued_[collected_]) {
      rio_->answered++;
      if (c && !c->err && redisGetReply(c, &r) != REDIS_OK) r = nullptr;
    }
    redisReply *reply = (redisReply *)r;
    /* A key of another type reads as a missing one already for the
     * choice of later commands (peek). */
    if (reply && reply->type == REDIS_REPLY_ERROR && strncmp(reply->str, "WRONGTYPE", 9) == 0)
      reply = redis_io_screen_held(rio_, reply, nullptr);
    reply_[collected_] = reply;
  }
  owed_ = false;
}

void RedisPipe::release(size_t first) {
  VQ_ASSERT(first <= count_);
  collect();
  if (first < count_) arena_.reset(mark_[first]);
  count_ = collected_ = first;
}

const redisReply *RedisPipe::peek(size_t slot) const {
  VQ_ASSERT(slot < collected_);
  return reply_[slot];
}

const redisReply *RedisPipe::take(size_t slot, const char *cmd) {
  VQ_ASSERT(slot < collected_ && cmd_[slot] == cmd);
  if (rio_->failed) return nullptr;
  /* Screened when read, not when collected: the failure and its log line
   * come where one command at a time would meet them. The slot keeps nothing of
   * an error answer. */
  reply_[slot] = redis_io_screen_held(rio_, reply_[slot], cmd);
  return reply_[slot];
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

const redisReply *RedisPipe::take_element(size_t slot, size_t index, const char *cmd) {
  VQ_ASSERT(slot < collected_);
  if (rio_->failed) return nullptr;
  reply_[slot] = redis_io_screen_held(rio_, reply_[slot], cmd);
  const redisReply *e = redis_io_element(reply_[slot], index);
  if (!e) rio_->failed = 1;
  return e;
}

const char *RedisPipe::peek_element_text(size_t slot, size_t index) const {
  const redisReply *r = peek(slot);
  if (!r || r->type != REDIS_REPLY_ARRAY) return nullptr;
  const char *v = nullptr;
  return redis_io_reply_str(redis_io_element(r, index), &v, nullptr) == 0 ? v : nullptr;
}

redisReply *RedisPipe::detach(size_t slot) {
  VQ_ASSERT(slot < collected_);
  redisReply *r = reply_[slot];
  if (!r || r->type == REDIS_REPLY_ERROR) return nullptr;
  reply_[slot] = nullptr;
  return redis_reply_copy(r);
}

const redisReply *RedisPipe::take_merged(size_t slot, const char *cmd) {
  VQ_ASSERT(slot < collected_);
  if (rio_->failed) return nullptr;
  reply_[slot] = redis_io_screen_held(rio_, reply_[slot], cmd);
  return reply_[slot];
}
