/* Logging sink and the assertion failure path. */
#include "base/log.h"

#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "base/vq_assert.h"

namespace {

/* One line on its way out. stdio formats it into a cookie stream whose
 * writer escapes it byte by byte into `out`: no line is ever too long for
 * standard error, and nothing is allocated per line. The system log takes a
 * line whole, so there `out` is the limit and the rest is cut off. */
struct LogLine {
  bool to_syslog;
  bool cut;
  size_t n;
  /* An unfinished UTF-8 sequence, and the range its next byte must fall in. */
  unsigned char pend[4];
  int npend;
  int need;
  unsigned char lo, hi;
  /* A "\n" is a line end only when nothing follows it. */
  bool nl_pending;
  char out[1024];
};

LogLine line;
FILE *line_stream = nullptr;
char line_stream_buf[256];
volatile sig_atomic_t stderr_broken = 0;
/* A worker's lines on standard error start with its pid, as the system
 * log's lines carry it: "vumoq[PID]: ". Empty in a single process and in
 * the supervisor. */
char line_prefix[24];
size_t line_prefix_len = 0;

bool uses_syslog(void) { return opts.daemon || opts.use_syslog; }

/* A failed write is never tried again: a reader that went away does not
 * come back, and a retry would only spin. */
void stderr_put(const char *p, size_t n) {
  while (n > 0 && !stderr_broken) {
    ssize_t w = write(2, p, n);
    if (w <= 0) {
      stderr_broken = 1;
      return;
    }
    p += w;
    n -= (size_t)w;
  }
}

void out_bytes(const void *p, size_t k) {
  /* Room is kept for the line end (and, for syslog, the terminator). */
  if (line.n + k > sizeof line.out - 2) {
    if (line.to_syslog) {
      line.cut = true;
      return;
    }
    stderr_put(line.out, line.n);
    line.n = 0;
  }
  if (line.cut) return;
  memcpy(line.out + line.n, p, k);
  line.n += k;
}

void put_escaped(unsigned char c) {
  static const char hex[] = "0123456789abcdef";
  char e[4] = {'\\', 'x', hex[c >> 4], hex[c & 15]};
  out_bytes(e, sizeof e);
}

void drop_partial(void) {
  for (int i = 0; i < line.npend; i++) put_escaped(line.pend[i]);
  line.npend = 0;
  line.need = 0;
}

void feed(unsigned char c) {
  if (line.nl_pending) {
    line.nl_pending = false;
    put_escaped('\n');
  }
  if (line.need) {
    if (c >= line.lo && c <= line.hi) {
      line.pend[line.npend++] = c;
      line.lo = 0x80;
      line.hi = 0xbf;
      if (--line.need == 0) {
        /* U+0080 to U+009F are control characters too (0x9b starts a
         * terminal escape sequence just as ESC [ does). */
        if (line.npend == 2 && line.pend[0] == 0xc2 && line.pend[1] < 0xa0)
          drop_partial();
        else
          out_bytes(line.pend, (size_t)line.npend);
        line.npend = 0;
      }
      return;
    }
    drop_partial();
  }
  if (c == '\n') {
    line.nl_pending = true;
    return;
  }
  if (c < 0x20 || c == 0x7f) {
    put_escaped(c);
    return;
  }
  if (c < 0x80) {
    out_bytes(&c, 1);
    return;
  }
  /* Lead bytes with the range of the first continuation byte that keeps the
   * character shortest-form, off the surrogates and at most U+10FFFF. */
  int need = 0;
  unsigned char lo = 0x80, hi = 0xbf;
  if (c >= 0xc2 && c <= 0xdf) {
    need = 1;
  } else if (c == 0xe0) {
    need = 2;
    lo = 0xa0;
  } else if (c == 0xed) {
    need = 2;
    hi = 0x9f;
  } else if (c >= 0xe1 && c <= 0xef) {
    need = 2;
  } else if (c == 0xf0) {
    need = 3;
    lo = 0x90;
  } else if (c >= 0xf1 && c <= 0xf3) {
    need = 3;
  } else if (c == 0xf4) {
    need = 3;
    hi = 0x8f;
  } else {
    put_escaped(c);
    return;
  }
  line.pend[0] = c;
  line.npend = 1;
  line.need = need;
  line.lo = lo;
  line.hi = hi;
}

ssize_t line_stream_write(void *, const char *buf, size_t size) {
  size_t i = 0;
  while (i < size) {
    /* Runs of printable ASCII, most of every line, go out as they are. */
    if (!line.need && !line.nl_pending) {
      size_t j = i;
      while (j < size && (unsigned char)buf[j] >= 0x20 && (unsigned char)buf[j] < 0x7f) j++;
      if (j > i) {
        while (i < j) {
          size_t room = sizeof line.out - 2 - line.n;
          if (room == 0 || line.cut) {
            if (line.to_syslog) {
              line.cut = true;
              i = j;
              break;
            }
            stderr_put(line.out, line.n);
            line.n = 0;
            continue;
          }
          if (room > j - i) room = j - i;
          memcpy(line.out + line.n, buf + i, room);
          line.n += room;
          i += room;
        }
        continue;
      }
    }
    feed((unsigned char)buf[i++]);
  }
  return (ssize_t)size;
}

}  // namespace

void log_write(int prio, const char *fmt, ...) {
  bool to_syslog = uses_syslog();
  if (!to_syslog && stderr_broken) return;
  if (!line_stream) {
    cookie_io_functions_t io = {nullptr, line_stream_write, nullptr, nullptr};
    line_stream = fopencookie(nullptr, "w", io);
    if (!line_stream) return;
    setvbuf(line_stream, line_stream_buf, _IOFBF, sizeof line_stream_buf);
  }
  line.to_syslog = to_syslog;
  line.cut = false;
  line.n = 0;
  line.npend = 0;
  line.need = 0;
  line.nl_pending = false;
  if (!to_syslog) out_bytes(line_prefix, line_prefix_len);
  va_list ap;
  va_start(ap, fmt);
  vfprintf(line_stream, fmt, ap);
  va_end(ap);
  fflush(line_stream);
  drop_partial();
  /* The format's own final "\n" is the line end; one that came with an
   * argument at the very end is text like any other. */
  size_t fl = strlen(fmt);
  if (line.nl_pending && !(fl > 0 && fmt[fl - 1] == '\n')) put_escaped('\n');
  line.nl_pending = false;
  line.out[line.n++] = '\n';
  if (to_syslog) {
    line.out[line.n] = '\0';
    syslog(prio, "%s", line.out);
  } else {
    stderr_put(line.out, line.n);
  }
}

void log_open(void) {
  if (opts.use_syslog && !opts.daemon) openlog("vumoq", LOG_PID, LOG_DAEMON);
}

void log_last_words(const char *text, size_t len) {
  if (uses_syslog() || stderr_broken) return;
  struct pollfd p = {2, POLLOUT, 0};
  if (poll(&p, 1, 0) != 1 || !(p.revents & POLLOUT)) return;
  char buf[256];
  if (line_prefix_len + len <= sizeof buf) {
    memcpy(buf, line_prefix, line_prefix_len);
    memcpy(buf + line_prefix_len, text, len);
    text = buf;
    len += line_prefix_len;
  }
  if (write(2, text, len) < 0) stderr_broken = 1;
}

void log_as_worker(int pid) {
  int n = snprintf(line_prefix, sizeof line_prefix, "vumoq[%d]: ", pid);
  line_prefix_len = n > 0 && (size_t)n < sizeof line_prefix ? (size_t)n : 0;
  /* Daemon mode leaves the system log's options to the platform, which
   * gives no pid: a worker's lines must carry one. */
  if (opts.daemon) openlog(nullptr, LOG_PID, 0);
}

#ifdef VUMOQ_COVERAGE
/* gcov writes its counts at exit, which abort() never reaches. */
extern "C" void __gcov_dump(void);
#endif

void vq_assert_fail(const char *cond, const char *file, int line_no, const char *func) {
  fprintf(stderr, "vumoq: %s:%d: %s: Assertion `%s' failed.\n", file, line_no, func, cond);
  fflush(stderr);
#ifdef VUMOQ_COVERAGE
  __gcov_dump();
#endif
  abort();
}
