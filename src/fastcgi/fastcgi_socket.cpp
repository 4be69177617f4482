/* The FastCGI connection's socket: time limits on every wait, closes without lingering. */
#include "fastcgi/fastcgi_socket.h"

#include <errno.h>
#include <limits.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "base/log.h"
#include "base/proc_state.h"
#include "platform/monotonic.h"

const FastcgiLimits fastcgi_default_limits = {1000, 5000, 5000, 10000, 5000, 16384, FASTCGI_PARAMS_BOUND, 10000, 0};

namespace {

/* The limits by name: a time or a figure (int), or a byte count (size_t). */
struct LimitField {
  const char *name;
  int FastcgiLimits::*figure;
  size_t FastcgiLimits::*bytes;
  long long least; /* a zero window or rate would turn the waits into spins */
};

const LimitField limit_fields[] = {
    {"first_byte_ms", &FastcgiLimits::first_byte_ms, nullptr, 1},
    {"request_ms", &FastcgiLimits::request_ms, nullptr, 1},
    {"write_idle_ms", &FastcgiLimits::write_idle_ms, nullptr, 1},
    {"reply_grace_ms", &FastcgiLimits::reply_grace_ms, nullptr, 0},
    {"rate_window_ms", &FastcgiLimits::rate_window_ms, nullptr, 1},
    {"min_rate", &FastcgiLimits::min_rate, nullptr, 1},
    {"params_bound", nullptr, &FastcgiLimits::params_bound, 1},
    {"relay_input_ms", &FastcgiLimits::relay_input_ms, nullptr, 1},
    {"listing_ms", &FastcgiLimits::listing_ms, nullptr, 0},
};

/* A whole number of decimal digits from `least` to INT_MAX, ending at `end`. */
bool limit_value(const char *p, const char *end, long long least, long long *out) {
  long long v = 0;
  if (p == end) return false;
  for (; p < end; p++) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + (*p - '0');
    if (v > INT_MAX) return false;
  }
  *out = v;
  return v >= least;
}

void drop(FastcgiSocket *s, const char *fmt, int figure) {
  if (!s->refused) log_warning(fmt, figure);
  s->refused = true;
}

/* What the kernel still holds of the reply (sent or not, not yet taken
 * by the peer), or -1 where it cannot tell. */
long outq(int fd) {
  int n = 0;
  return ioctl(fd, TIOCOUTQ, &n) == 0 ? n : -1;
}

/* Counts what the peer took since the last look. */
void note_taken(FastcgiSocket *s, long long now) {
  if (!s->outq_known) return;
  long q = outq(s->fd);
  if (q < 0 || (size_t)q >= s->queued) return;
  s->window_bytes += s->queued - (size_t)q;
  s->queued = (size_t)q;
  s->last_taken_ms = now;
}

/* The time left for the request to arrive, dropping the connection once
 * there is none. Checked before every read, not only before a wait: a peer
 * that keeps the daemon's queue full would otherwise never meet it. */
long long read_time_left(FastcgiSocket *s) {
  const FastcgiLimits &lim = s->limits;
  long long now = monotonic_ms();
  long long left;
  if (s->got_bytes) {
    left = s->request_start_ms + lim.request_ms - now;
    if (left <= 0) drop(s, "FastCGI: a request did not arrive whole within %d ms; connection dropped\n", lim.request_ms);
  } else {
    left = s->request_start_ms + lim.first_byte_ms - now;
    if (left <= 0) drop(s, "FastCGI: a peer sent nothing for %d ms; connection dropped\n", lim.first_byte_ms);
  }
  return left;
}

/* Waits until the socket takes input. Signals that do not end the daemon
 * (SIGHUP, SIGUSR2, SIGPIPE) only resume the wait. */
bool wait_readable(FastcgiSocket *s) {
  for (;;) {
    if (vumoq_term_signal || shutting_down) return false;
    long long left = read_time_left(s);
    if (s->refused) return false;
    struct pollfd p = {s->fd, POLLIN, 0};
    int n = poll(&p, 1, (int)left);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

/* Waits until the socket takes more of the reply. The peer's progress is
 * what it takes out of the kernel's queue, looked at every so often: the
 * kernel may report room only after much of its queue has gone. */
bool wait_writable(FastcgiSocket *s) {
  const FastcgiLimits &lim = s->limits;
  const long long LOOK_MS = 200;
  s->last_taken_ms = monotonic_ms();
  for (;;) {
    if (vumoq_term_signal || shutting_down) return false;
    long long now = monotonic_ms();
    note_taken(s, now);
    long long left = s->last_taken_ms + lim.write_idle_ms - now;
    if (left <= 0) {
      drop(s, "FastCGI: a peer took nothing of the reply for %d ms; connection dropped\n", lim.write_idle_ms);
      return false;
    }
    bool rated = now >= s->request_start_ms + lim.reply_grace_ms;
    if (rated) {
      if (!s->window_open) {
        s->window_open = true;
        s->window_waited_ms = 0;
        s->window_bytes = 0;
      }
      if (s->window_waited_ms >= lim.rate_window_ms) {
        if (s->window_bytes < (size_t)lim.min_rate * (size_t)lim.rate_window_ms / 1000) {
          drop(s, "FastCGI: a peer took the reply slower than %d bytes/s; connection dropped\n", lim.min_rate);
          return false;
        }
        s->window_waited_ms = 0;
        s->window_bytes = 0;
      }
      long long window_left = lim.rate_window_ms - s->window_waited_ms;
      if (window_left < left) left = window_left;
    }
    if (left > LOOK_MS) left = LOOK_MS;
    struct pollfd p = {s->fd, POLLOUT, 0};
    int n = poll(&p, 1, (int)left);
    int saved = errno;
    if (rated) s->window_waited_ms += monotonic_ms() - now;
    if (n > 0) return true;
    if (n < 0 && saved != EINTR) return false;
  }
}

/* Moves what it can without blocking, and waits for the peer only when
 * nothing moves: a peer that keeps up costs one call per buffer. As before
 * a close, nothing moves once the connection was dropped. */
ssize_t move(FastcgiSocket *s, char *buf, size_t len, bool reading) {
  for (;;) {
    if (reading) read_time_left(s);
    if (s->refused || s->fd < 0) return -1;
    ssize_t n = reading ? recv(s->fd, buf, len, MSG_DONTWAIT) : send(s->fd, buf, len, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK) {
      if (!(reading ? wait_readable(s) : wait_writable(s))) return -1;
      n = reading ? read(s->fd, buf, len) : write(s->fd, buf, len);
    }
    if (n > 0) {
      if (reading)
        s->got_bytes = true;
      else if (s->outq_known)
        s->queued += (size_t)n;
      else
        s->window_bytes += (size_t)n; /* no queue to look at: what was sent counts */
      return n;
    }
    if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) return n;
    if (!(reading ? wait_readable(s) : wait_writable(s))) return -1;
  }
}

ssize_t socket_read(void *ctx, char *buf, size_t cap) { return move((FastcgiSocket *)ctx, buf, cap, true); }

int socket_write(void *ctx, const void *data, size_t len) {
  const char *p = (const char *)data;
  while (len) {
    ssize_t n = move((FastcgiSocket *)ctx, (char *)p, len, false);
    if (n <= 0) return -1;
    p += n;
    len -= (size_t)n;
  }
  return 0;
}

}  // namespace

bool fastcgi_limits_parse(const char *text, FastcgiLimits *limits, char *why, size_t why_len) {
  FastcgiLimits set = *limits;
  for (const char *p = text; *p;) {
    const char *end = strchr(p, ',');
    if (!end) end = p + strlen(p);
    const char *eq = (const char *)memchr(p, '=', (size_t)(end - p));
    const LimitField *f = nullptr;
    for (const LimitField &each : limit_fields)
      if (eq && strlen(each.name) == (size_t)(eq - p) && memcmp(each.name, p, (size_t)(eq - p)) == 0) f = &each;
    if (!f) {
      snprintf(why, why_len, "no limit \"%.*s\"", (int)((eq ? eq : end) - p), p);
      return false;
    }
    long long v;
    if (!limit_value(eq + 1, end, f->least, &v)) {
      snprintf(why, why_len, "%s: \"%.*s\" is not a whole number from %lld to %d", f->name, (int)(end - eq - 1),
               eq + 1, f->least, INT_MAX);
      return false;
    }
    if (f->figure)
      set.*(f->figure) = (int)v;
    else
      set.*(f->bytes) = (size_t)v;
    p = *end ? end + 1 : end;
  }
  *limits = set;
  return true;
}

void fastcgi_socket_init(FastcgiSocket *s, int fd, const FastcgiLimits *limits) {
  /* The kernel holds at most this much of the reply unsent: a slow peer is
   * seen for what it takes, not hidden behind megabytes that the kernel
   * took into its buffers (which it grows for large writes), and the
   * router's memory is not spent on them. Not a TCP socket: no effect. */
  int unsent = 128 * 1024;
  setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsent, sizeof unsent);
  s->fd = fd;
  s->outq_known = outq(fd) >= 0;
  s->limits = *limits;
  s->refused = false;
  fastcgi_socket_request_begins(s);
}

void fastcgi_socket_request_begins(FastcgiSocket *s) {
  s->request_start_ms = monotonic_ms();
  s->got_bytes = false;
  s->window_open = false;
  s->queued = 0;
}

FastcgiTransport fastcgi_socket_transport(FastcgiSocket *s) { return {socket_read, socket_write, s}; }

bool fastcgi_socket_input_waiting(void *ctx) {
  const FastcgiSocket *s = (const FastcgiSocket *)ctx;
  char b;
  return s->fd >= 0 && !s->refused && recv(s->fd, &b, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

void fastcgi_socket_close(FastcgiSocket *s) {
  if (s->fd < 0) return;
  if (shutdown(s->fd, SHUT_WR) == 0) {
    char trash[1024];
    for (int i = 0; i < 64; i++)
      if (recv(s->fd, trash, sizeof trash, MSG_DONTWAIT) <= 0) break;
  }
  close(s->fd);
  s->fd = -1;
}

void fastcgi_socket_reset(FastcgiSocket *s) {
  if (s->fd < 0) return;
  struct linger reset = {1, 0};
  setsockopt(s->fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  close(s->fd);
  s->fd = -1;
}
