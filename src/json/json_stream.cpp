/* A streaming JSON writer with jansson's compact output. */
#include "json/json_stream.h"

#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

void json_stream_init(JsonStream *s, JsonStreamSink sink, void *ctx) {
  s->sink = sink;
  s->ctx = ctx;
  s->len = 0;
  s->depth = 0;
  s->skip = 0;
  s->failed = 0;
}

int json_stream_flush(JsonStream *s) {
  if (s->len && !s->failed && s->sink(s->ctx, s->buf, s->len) != 0) s->failed = 1;
  s->len = 0;
  return s->failed ? -1 : 0;
}

/* Room for `n` more bytes in the buffer (n <= JSON_STREAM_BUFFER). */
static inline char *reserve(JsonStream *s, size_t n) {
  if (s->len + n > sizeof s->buf) json_stream_flush(s);
  return s->buf + s->len;
}

static void put(JsonStream *s, const char *data, size_t n) {
  if (n > sizeof s->buf - s->len) {
    json_stream_flush(s);
    if (n > sizeof s->buf) {
      if (!s->failed && s->sink(s->ctx, data, n) != 0) s->failed = 1;
      return;
    }
  }
  memcpy(s->buf + s->len, data, n);
  s->len += n;
}

static inline void put_char(JsonStream *s, char c) {
  *reserve(s, 1) = c;
  s->len++;
}

/* The length of the UTF-8 sequence at p (at most `left` bytes), 0 when it is
 * not one that jansson accepts. */
static size_t utf8_sequence(const unsigned char *p, size_t left) {
  unsigned char c = p[0];
  size_t n;
  unsigned int cp;
  if (c < 0x80) return 1;
  if (c < 0xC2) return 0; /* a continuation byte, or an overlong two-byte form */
  if (c < 0xE0) {
    n = 2;
    cp = c & 0x1F;
  } else if (c < 0xF0) {
    n = 3;
    cp = c & 0x0F;
  } else if (c < 0xF5) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (left < n) return 0;
  for (size_t i = 1; i < n; i++) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  if (n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) return 0;
  if (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) return 0;
  return n;
}

int json_stream_utf8_valid(const char *text, size_t len) {
  const unsigned char *p = (const unsigned char *)text;
  size_t i = 0;
  while (i < len) {
    if (p[i] < 0x80) {
      i++;
      continue;
    }
    size_t n = utf8_sequence(p + i, len - i);
    if (!n) return 0;
    i += n;
  }
  return 1;
}

/* The bytes that go out as they are: everything but the quote, the
 * backslash and the control bytes. */
static inline bool plain(unsigned char c) { return c >= 0x20 && c != '"' && c != '\\'; }

/* Writes a valid UTF-8 text as a JSON string. */
static void put_string(JsonStream *s, const char *text, size_t len) {
  static const char hex[] = "0123456789ABCDEF";
  put_char(s, '"');
  const unsigned char *p = (const unsigned char *)text;
  size_t i = 0;
  while (i < len) {
    size_t run = i;
    while (run < len && plain(p[run])) run++;
    if (run > i) {
      put(s, text + i, run - i);
      i = run;
      if (i == len) break;
    }
    unsigned char c = p[i++];
    char *o = reserve(s, 6);
    o[0] = '\\';
    size_t n = 2;
    switch (c) {
      case '"': o[1] = '"'; break;
      case '\\': o[1] = '\\'; break;
      case '\b': o[1] = 'b'; break;
      case '\f': o[1] = 'f'; break;
      case '\n': o[1] = 'n'; break;
      case '\r': o[1] = 'r'; break;
      case '\t': o[1] = 't'; break;
      default:
        o[1] = 'u';
        o[2] = '0';
        o[3] = '0';
        o[4] = hex[c >> 4];
        o[5] = hex[c & 15];
        n = 6;
    }
    s->len += n;
  }
  put_char(s, '"');
}

/* True when one of the eight bytes of `w` is not plain ASCII: a control
 * byte, a byte from 0x80 on, the quote or the backslash. Each test is the
 * word-wide form of a byte comparison, exact for the word as a whole. */
static inline bool word_special(uint64_t w) {
  const uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
  const uint64_t q = w ^ (ones * '"'), b = w ^ (ones * '\\');
  return ((w | ((w - ones * 0x20) & ~w) | ((q - ones) & ~q) | ((b - ones) & ~b)) & highs) != 0;
}

static inline uint64_t load8(const unsigned char *p) {
  uint64_t w;
  memcpy(&w, p, 8);
  return w;
}

/* True for a text of printable ASCII without a quote or a backslash: the
 * common case (names, addresses, ids), checked and written in one pass.
 * Eight bytes at a time: this check runs on every key and every text. */
static inline bool plain_ascii(const char *text, size_t len) {
  const unsigned char *p = (const unsigned char *)text;
  if (len >= 8) {
    size_t i = 0;
    for (; i + 8 <= len; i += 8)
      if (word_special(load8(p + i))) return false;
    return i == len || !word_special(load8(p + len - 8));
  }
  for (size_t i = 0; i < len; i++)
    if ((unsigned char)(p[i] - 0x20) >= 0x60 || p[i] == '"' || p[i] == '\\') return false;
  return true;
}

/* A plain_ascii text as a JSON string, followed by `tail` (0: nothing). */
static void put_plain_string(JsonStream *s, const char *text, size_t len, char tail) {
  const size_t n = len + 2 + (tail ? 1 : 0);
  if (n > sizeof s->buf) {
    put_string(s, text, len);
    if (tail) put_char(s, tail);
    return;
  }
  char *o = reserve(s, n);
  o[0] = '"';
  memcpy(o + 1, text, len);
  o[len + 1] = '"';
  if (tail) o[len + 2] = tail;
  s->len += n;
}

/* The separator and key before a value; false when the value is left out
 * (under a left-out member, a key that is not UTF-8, or a failed stream). */
static bool begin_value(JsonStream *s, const char *key) {
  if (s->skip || s->failed) return false;
  const int d = s->depth;
  if (d == 0) return true;
  unsigned char *first = &s->first[d - 1];
  /* Keys belong to object members only: an array element's is ignored, a
   * member without one is left out as jansson leaves out a NULL key's. */
  if (s->array[d - 1]) {
    if (!*first) put_char(s, ',');
    *first = 0;
    return true;
  }
  if (!key) return false;
  const size_t key_len = strlen(key);
  if (plain_ascii(key, key_len) && key_len + 4 <= sizeof s->buf) {
    /* The separator, the quoted key and the colon with one room check. */
    char *o = reserve(s, key_len + 4);
    size_t n = 0;
    if (!*first) o[n++] = ',';
    *first = 0;
    o[n++] = '"';
    memcpy(o + n, key, key_len);
    n += key_len;
    o[n++] = '"';
    o[n++] = ':';
    s->len += n;
    return true;
  }
  if (!json_stream_utf8_valid(key, key_len)) return false;
  if (!*first) put_char(s, ',');
  *first = 0;
  put_string(s, key, key_len);
  put_char(s, ':');
  return true;
}

static int open_container(JsonStream *s, const char *key, char bracket, unsigned char is_array) {
  if (!begin_value(s, key)) {
    /* Everything up to the matching close is left out with it. */
    s->skip++;
    return -1;
  }
  if (s->depth == JSON_STREAM_DEPTH) {
    s->failed = 1;
    s->skip++;
    return -1;
  }
  put_char(s, bracket);
  s->first[s->depth] = 1;
  s->array[s->depth] = is_array;
  s->depth++;
  return 0;
}

int json_stream_open_object(JsonStream *s, const char *key) { return open_container(s, key, '{', 0); }
int json_stream_open_array(JsonStream *s, const char *key) { return open_container(s, key, '[', 1); }

void json_stream_close(JsonStream *s) {
  if (s->skip) {
    s->skip--;
    return;
  }
  if (s->depth == 0) return;
  s->depth--;
  put_char(s, s->array[s->depth] ? ']' : '}');
}

int json_stream_textn(JsonStream *s, const char *key, const char *text, size_t len) {
  if (!text) return -1;
  const bool plain_text = plain_ascii(text, len);
  if (!plain_text && !json_stream_utf8_valid(text, len)) return -1;
  if (!begin_value(s, key)) return -1;
  if (plain_text)
    put_plain_string(s, text, len, 0);
  else
    put_string(s, text, len);
  return 0;
}

int json_stream_text(JsonStream *s, const char *key, const char *text) {
  return text ? json_stream_textn(s, key, text, strlen(text)) : -1;
}

int json_stream_int(JsonStream *s, const char *key, long long value) {
  if (!begin_value(s, key)) return -1;
  /* "%lld" without the formatting machinery: two digits a step, written
   * in place. */
  static const char pairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  unsigned long long u = value < 0 ? 0ULL - (unsigned long long)value : (unsigned long long)value;
  static const unsigned long long tens[20] = {0, /* so that 0 has one digit */
                                             10ULL,
                                             100ULL,
                                             1000ULL,
                                             10000ULL,
                                             100000ULL,
                                             1000000ULL,
                                             10000000ULL,
                                             100000000ULL,
                                             1000000000ULL,
                                             10000000000ULL,
                                             100000000000ULL,
                                             1000000000000ULL,
                                             10000000000000ULL,
                                             100000000000000ULL,
                                             1000000000000000ULL,
                                             10000000000000000ULL,
                                             100000000000000000ULL,
                                             1000000000000000000ULL,
                                             10000000000000000000ULL};
  /* The count of digits from the bit length (log10(2) as 1233 / 4096),
   * one too few at most. */
  size_t digits = u ? (size_t)(((64 - __builtin_clzll(u)) * 1233) >> 12) : 0;
  if (digits < 20 && u >= tens[digits]) digits++;
  const size_t n = digits + (value < 0 ? 1 : 0);
  char *o = reserve(s, n);
  char *p = o + n;
  /* 64-bit division is a library call on a 32-bit CPU: only as long as the
   * rest does not fit 32 bits. */
  while (u > 0xFFFFFFFFULL) {
    const unsigned r = (unsigned)(u % 100);
    u /= 100;
    p -= 2;
    p[0] = pairs[2 * r];
    p[1] = pairs[2 * r + 1];
  }
  unsigned v = (unsigned)u;
  while (v >= 100) {
    const unsigned r = v % 100;
    v /= 100;
    p -= 2;
    p[0] = pairs[2 * r];
    p[1] = pairs[2 * r + 1];
  }
  if (v >= 10) {
    p -= 2;
    p[0] = pairs[2 * v];
    p[1] = pairs[2 * v + 1];
  } else {
    *--p = (char)('0' + v);
  }
  if (value < 0) *--p = '-';
  s->len += n;
  return 0;
}

int json_stream_real(JsonStream *s, const char *key, double value) {
  /* jansson makes no real of a NaN or an infinity. */
  if (!isfinite(value)) return -1;
  if (!begin_value(s, key)) return -1;
  /* jansson's default: 17 significant digits, a ".0" where the text would
   * read back as an integer, no "+" and no leading zeros in the exponent. */
  char tmp[40];
  int n = snprintf(tmp, sizeof tmp, "%.17g", value);
  if (n < 0 || (size_t)n >= sizeof tmp - 3) {
    s->failed = 1;
    return -1;
  }
  size_t len = (size_t)n;
  char *e = strchr(tmp, 'e');
  if (!e && !strchr(tmp, '.')) {
    tmp[len++] = '.';
    tmp[len++] = '0';
    tmp[len] = '\0';
  }
  if (e) {
    char *start = e + 1, *digits = start + 1;
    if (*start == '-') start++;
    while (*digits == '0') digits++;
    if (digits != start) {
      memmove(start, digits, len - (size_t)(digits - tmp) + 1);
      len -= (size_t)(digits - start);
    }
  }
  put(s, tmp, len);
  return 0;
}

int json_stream_bool(JsonStream *s, const char *key, int value) {
  if (!begin_value(s, key)) return -1;
  if (value)
    put(s, "true", 4);
  else
    put(s, "false", 5);
  return 0;
}

int json_stream_null(JsonStream *s, const char *key) {
  if (!begin_value(s, key)) return -1;
  put(s, "null", 4);
  return 0;
}

int json_stream_key(JsonStream *s, const char *key) { return begin_value(s, key) ? 0 : -1; }

int json_stream_raw(JsonStream *s, const char *text, size_t len) {
  put(s, text, len);
  return s->failed ? -1 : 0;
}
