/* Pipelined store reads: slots of appended commands, their answers collected in order, and the reads over them. */
#include "redis_io/redis_io_pipeline.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include "main/vq_assert.h"
#include "redis_io/redis_compat.h"
#include "redis_io/redis_read.h"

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
  /* One append of the whole argument: they come by the hundred per batch. */
  char piece[160];
  if (la + lb + lc + 27 <= sizeof piece) {
    size_t n = format_header(piece, '$', la + lb + lc);
    memcpy(piece + n, a, la);
    memcpy(piece + n + la, b, lb);
    memcpy(piece + n + la + lb, c, lc);
    n += la + lb + lc;
    piece[n++] = '\r';
    piece[n++] = '\n';
    out->append(piece, n);
    return;
  }
  char head[24];
  out->append(head, format_header(head, '$', la + lb + lc));
  out->append(a, la).append(b, lb).append(c, lc).append("\r\n", 2);
}

enum { FORMAT_ARGS = 12 };

/* The format parsed anew for these arguments. */
static int format_direct(char *buf, size_t size, const char *cmd, va_list ap) {
  enum { ARGS = FORMAT_ARGS, BODY = 512 };
  /* The arguments' bytes one after another, and where each one ends: one
   * pass over the format, copying as it reads. */
  char body[BODY];
  size_t arg_end[ARGS];
  size_t argc = 0, len = 0;
  bool touched = false;
  /* The library's rules: a space ends an argument that has anything in
   * it (an empty value counts), runs of spaces count as one, "%" at the end
   * is a character of its own. */
  for (const char *c = cmd; *c; c++) {
    if (*c == ' ') {
      if (touched) {
        if (argc == ARGS) return -1;
        arg_end[argc++] = len;
        touched = false;
      }
      continue;
    }
    touched = true;
    if (*c != '%' || c[1] == 0) {
      /* A run of the format up to the next space or conversion. */
      for (;;) {
        if (len == BODY) return -1;
        body[len++] = *c;
        if (!c[1] || c[1] == ' ' || c[1] == '%') break;
        c++;
      }
      continue;
    }
    c++;
    if (*c == 's') {
      const char *v = va_arg(ap, const char *);
      const size_t n = strlen(v);
      if (n > BODY - len) return -1;
      memcpy(body + len, v, n);
      len += n;
    } else if (*c == 'd') {
      if (BODY - len < 11) return -1;
      len += format_int(body + len, va_arg(ap, int));
    } else if (*c == '%') {
      if (len == BODY) return -1;
      body[len++] = '%';
    } else {
      return -1;
    }
  }
  if (touched) {
    if (argc == ARGS) return -1;
    arg_end[argc++] = len;
  }
  /* The whole text is at most the arguments, their line ends and 23 bytes
   * of header each: checked once, then written without checks. */
  if ((argc + 1) * 27 + len > size) return -1;
  char *out = buf;
  out += format_header(out, '*', argc);
  size_t start = 0;
  for (size_t a = 0; a < argc; a++) {
    const size_t n = arg_end[a] - start;
    out += format_header(out, '$', n);
    memcpy(out, body + start, n);
    out += n;
    *out++ = '\r';
    *out++ = '\n';
    start = arg_end[a];
  }
  return (int)(out - buf);
}

/* A format parsed once: the store's commands come from a few dozen
 * formats, thousands of times per listing. The arguments made of the
 * format's own text alone are encoded in advance; the others are its
 * pieces, with the conversions filled in as each command is written. */
enum { PLAN_SLOTS = 32, PLAN_FORMAT = 128, PLAN_TEXT = 256, PLAN_OPS = 24, PLAN_CONVERSIONS = 8 };
enum PlanOpKind : uint8_t {
  PLAN_ENCODED, /* bytes of `text` as they are: the count, arguments without conversions */
  PLAN_ARG,     /* an argument with conversions: `len` pieces follow, `off` bytes of them literal */
  PLAN_PIECE,   /* `len` bytes of the format at `off`, in an argument */
  PLAN_S,       /* a %s */
  PLAN_D,       /* a %d */
};
struct PlanOp {
  PlanOpKind kind;
  uint16_t off, len;
};
struct FormatPlan {
  size_t format_len; /* 0: the slot holds no plan */
  char format[PLAN_FORMAT];
  size_t text_len, ops, conversions;
  char text[PLAN_TEXT];
  PlanOp op[PLAN_OPS];
};
static FormatPlan plans[PLAN_SLOTS];

/* Parses `fmt` (of `len` bytes) by the library's rules into `p`; false
 * when it is beyond a plan (then the format is parsed on every call). */
static bool plan_build(FormatPlan *p, const char *fmt, size_t len) {
  p->format_len = 0;
  if (len >= PLAN_FORMAT) return false;
  memcpy(p->format, fmt, len + 1);
  struct Piece {
    PlanOpKind kind;
    uint16_t off, len;
  } pieces[PLAN_OPS];
  size_t arg_first[FORMAT_ARGS + 1];
  size_t np = 0, argc = 0, conversions = 0;
  bool touched = false;
  const char *f = p->format;
  for (size_t i = 0; i < len; i++) {
    if (f[i] == ' ') {
      if (touched) {
        if (argc == FORMAT_ARGS) return false;
        arg_first[++argc] = np;
        touched = false;
      }
      continue;
    }
    if (!touched) arg_first[argc] = np;
    touched = true;
    if (np == PLAN_OPS) return false;
    if (f[i] != '%' || i + 1 == len) {
      const size_t start = i;
      while (i + 1 < len && f[i + 1] != ' ' && f[i + 1] != '%') i++;
      pieces[np++] = Piece{PLAN_PIECE, (uint16_t)start, (uint16_t)(i + 1 - start)};
      continue;
    }
    i++;
    if (f[i] == 's' || f[i] == 'd') {
      if (++conversions > PLAN_CONVERSIONS) return false;
      pieces[np++] = Piece{f[i] == 's' ? PLAN_S : PLAN_D, 0, 0};
    } else if (f[i] == '%') {
      pieces[np++] = Piece{PLAN_PIECE, (uint16_t)i, 1};
    } else {
      return false;
    }
  }
  if (touched) {
    if (argc == FORMAT_ARGS) return false;
    arg_first[++argc] = np;
  }
  /* Encoded: the count, then each argument without conversions; the
   * others as their pieces. */
  size_t t = format_header(p->text, '*', argc), ops = 0;
  p->op[ops++] = PlanOp{PLAN_ENCODED, 0, (uint16_t)t};
  for (size_t a = 0; a < argc; a++) {
    size_t literal = 0;
    bool plain = true;
    for (size_t k = arg_first[a]; k < arg_first[a + 1]; k++) {
      if (pieces[k].kind == PLAN_PIECE)
        literal += pieces[k].len;
      else
        plain = false;
    }
    if (plain) {
      if (t + literal + 27 > PLAN_TEXT) return false;
      const size_t start = t;
      t += format_header(p->text + t, '$', literal);
      for (size_t k = arg_first[a]; k < arg_first[a + 1]; k++) {
        memcpy(p->text + t, f + pieces[k].off, pieces[k].len);
        t += pieces[k].len;
      }
      p->text[t++] = '\r';
      p->text[t++] = '\n';
      if (p->op[ops - 1].kind == PLAN_ENCODED && p->op[ops - 1].off + p->op[ops - 1].len == start) {
        p->op[ops - 1].len = (uint16_t)(t - p->op[ops - 1].off);
      } else {
        if (ops == PLAN_OPS) return false;
        p->op[ops++] = PlanOp{PLAN_ENCODED, (uint16_t)start, (uint16_t)(t - start)};
      }
      continue;
    }
    const size_t n = arg_first[a + 1] - arg_first[a];
    if (ops + 1 + n > PLAN_OPS) return false;
    p->op[ops++] = PlanOp{PLAN_ARG, (uint16_t)literal, (uint16_t)n};
    for (size_t k = arg_first[a]; k < arg_first[a + 1]; k++)
      p->op[ops++] = PlanOp{pieces[k].kind, pieces[k].off, pieces[k].len};
  }
  p->text_len = t;
  p->ops = ops;
  p->conversions = conversions;
  p->format_len = len;
  return true;
}

/* `cmd` with its arguments by the plan `p`; -1 when it may not fit. */
static int plan_write(const FormatPlan *p, char *buf, size_t size, va_list ap) {
  const char *value[PLAN_CONVERSIONS];
  size_t value_len[PLAN_CONVERSIONS];
  char number[PLAN_CONVERSIONS][11];
  size_t k = 0, bound = p->text_len;
  for (size_t o = 0; o < p->ops; o++) {
    const PlanOp &op = p->op[o];
    if (op.kind == PLAN_ARG) {
      bound += op.off + 25;
    } else if (op.kind == PLAN_S) {
      value[k] = va_arg(ap, const char *);
      value_len[k] = strlen(value[k]);
      bound += value_len[k++];
    } else if (op.kind == PLAN_D) {
      value[k] = number[k];
      value_len[k] = format_int(number[k], va_arg(ap, int));
      bound += value_len[k++];
    }
  }
  if (bound > size) return -1;
  char *out = buf;
  k = 0;
  for (size_t o = 0; o < p->ops; o++) {
    const PlanOp &op = p->op[o];
    if (op.kind == PLAN_ENCODED) {
      memcpy(out, p->text + op.off, op.len);
      out += op.len;
      continue;
    }
    /* PLAN_ARG: its length, then its pieces. */
    size_t arg_len = op.off;
    for (size_t q = o + 1, c = k; q <= o + op.len; q++)
      if (p->op[q].kind != PLAN_PIECE) arg_len += value_len[c++];
    out += format_header(out, '$', arg_len);
    for (size_t q = o + 1; q <= o + op.len; q++) {
      const PlanOp &piece = p->op[q];
      const char *from = piece.kind == PLAN_PIECE ? p->format + piece.off : value[k];
      const size_t n = piece.kind == PLAN_PIECE ? piece.len : value_len[k++];
      memcpy(out, from, n);
      out += n;
    }
    *out++ = '\r';
    *out++ = '\n';
    o += op.len;
  }
  return (int)(out - buf);
}

/* `cmd` formatted, by its plan where it has one: the plan is looked up by
 * `key` (the format's own address, which stays the same from call to call
 * even where `cmd` is a rewritten copy of it) and taken only when its text
 * is `cmd`'s. */
static int format_keyed(char *buf, size_t size, const void *key, const char *cmd, va_list ap) {
  FormatPlan *p = &plans[((uintptr_t)key >> 4) % PLAN_SLOTS];
  if (!p->format_len || strcmp(p->format, cmd) != 0) plan_build(p, cmd, strlen(cmd));
  if (p->format_len) {
    va_list copy;
    va_copy(copy, ap);
    int n = plan_write(p, buf, size, copy);
    va_end(copy);
    if (n >= 0) return n;
  }
  return format_direct(buf, size, cmd, ap);
}

int redis_io_vformat(char *buf, size_t size, const char *cmd, va_list ap) {
  return format_keyed(buf, size, cmd, cmd, ap);
}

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
  /* A connection that broke stays broken for the request: nothing more is
   * queued on it, and the slot's answer stays missing. */
  if (rio_->failed) return nullptr;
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
    int n = format_keyed(room, COMMAND_BYTES, cmd, sent, copy);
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
  if (rio_->failed) return nullptr;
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

const redisReply *RedisPipe::take_element(size_t slot, size_t index, const char *cmd) {
  VQ_ASSERT(slot < collected_);
  if (rio_->failed) return nullptr;
  slot_[slot].reply = redis_io_screen_held(rio_, slot_[slot].reply, cmd);
  const redisReply *e = redis_io_element(slot_[slot].reply, index);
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
  redisReply *r = slot_[slot].reply;
  if (!r || r->type == REDIS_REPLY_ERROR) return nullptr;
  slot_[slot].reply = nullptr;
  return redis_reply_copy(r);
}

const redisReply *RedisPipe::take_merged(size_t slot, const char *cmd) {
  VQ_ASSERT(slot < collected_);
  if (rio_->failed) return nullptr;
  slot_[slot].reply = redis_io_screen_held(rio_, slot_[slot].reply, cmd);
  return slot_[slot].reply;
}
