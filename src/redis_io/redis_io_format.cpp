/* The store's command formatter: the protocol text of a printf-style
 * command, by a plan cached per format where the format allows one. */
#include "redis_io/redis_io_format.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "base/vq_assert.h"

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
int redis_io_vformat_keyed(char *buf, size_t size, const void *key, const char *cmd, va_list ap) {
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
  return redis_io_vformat_keyed(buf, size, cmd, cmd, ap);
}
