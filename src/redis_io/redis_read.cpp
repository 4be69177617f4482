/* Reading the store's answers in pieces of a few KiB. */
#include "redis_io/redis_read.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

#include "redis_io/redis_compat.h"

/* The decimal number of a head line, `p` to the line's end `e`: false when
 * it is none or beyond `limit`. */
static bool head_number(const char *p, const char *e, long long limit, long long *v) {
  bool neg = p < e && *p == '-';
  if (neg) p++;
  if (p == e) return false;
  long long n = 0;
  for (; p < e; p++) {
    if (*p < '0' || *p > '9') return false;
    n = n * 10 + (*p - '0');
    if (n > limit) return false;
  }
  *v = neg ? -n : n;
  return true;
}

int redis_io_check_lengths(const char *p, size_t n) {
  const char *end = p + n;
  while (p < end) {
    const char type = *p;
    const char *line = (const char *)memchr(p, '\r', (size_t)(end - p));
    if (!line || end - line < 2) return REDIS_IO_LENGTHS_OK;
    long long v = 0;
    switch (type) {
      case '$':
      case '=': /* a verbatim text, which hiredis 1.x sizes as a bulk one */
        if (!head_number(p + 1, line, REDIS_IO_MAX_TEXT, &v)) return REDIS_IO_LENGTHS_TOO_LARGE;
        p = line + 2;
        if (v >= 0) {
          /* The text itself, and its line end, may not be in yet. */
          if ((unsigned long long)(end - p) < (unsigned long long)v + 2) return REDIS_IO_LENGTHS_OK;
          p += v + 2;
        }
        break;
      case '*':
      case '%':
      case '~':
      case '>':
        if (!head_number(p + 1, line, REDIS_IO_MAX_ELEMENTS, &v)) return REDIS_IO_LENGTHS_TOO_LARGE;
        p = line + 2;
        break;
      case '+':
      case '-':
      case ':':
        p = line + 2;
        break;
      default:
        return REDIS_IO_LENGTHS_OK;
    }
  }
  return REDIS_IO_LENGTHS_OK;
}

bool redis_io_read_more(redisContext *c) {
  if (redis_compat_error(c)) return false;
  char buf[REDIS_IO_READ];
  ssize_t n;
  do n = recv(redis_compat_fd(c), buf, sizeof buf, 0);
  while (n < 0 && errno == EINTR);
  if (n == 0) return redis_compat_set_error(c, REDIS_ERR_EOF, "Server closed the connection");
  if (n < 0) return redis_compat_set_error(c, REDIS_ERR_IO, strerror(errno));
  redisReader *r = redis_compat_reader(c);
  if (redisReaderFeed(r, buf, (size_t)n) != REDIS_OK) return redis_compat_take_reader_error(c);
  /* The reader parses nothing before it is asked for an answer, and keeps
   * what it has not parsed from where an element begins. */
  const char *unparsed = nullptr;
  size_t unparsed_len = 0;
  redis_compat_unparsed(r, &unparsed, &unparsed_len);
  if (redis_io_check_lengths(unparsed, unparsed_len) != REDIS_IO_LENGTHS_OK)
    return redis_compat_set_error(c, REDIS_ERR_PROTOCOL, "Protocol error, length out of range");
  return true;
}

int redis_io_get_reply(redisContext *c, void **reply) {
  *reply = nullptr;
  if (redis_compat_error(c)) return REDIS_ERR;
  for (bool written = false;;) {
    if (redisReaderGetReply(redis_compat_reader(c), reply) != REDIS_OK) {
      redis_compat_take_reader_error(c);
      return REDIS_ERR;
    }
    if (*reply) return REDIS_OK;
    for (int done = 0; !written && !done;)
      if (redisBufferWrite(c, &done) != REDIS_OK) return REDIS_ERR;
    written = true;
    if (!redis_io_read_more(c)) return REDIS_ERR;
  }
}
