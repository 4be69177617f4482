/* The FastCGI peer as the daemon lets libfcgi see it: time limits on every
 * wait, a bound on declared parameter lengths, closes without lingering. */
#include "fastcgi/fastcgi_peer.h"

#include <errno.h>
#include <fcgiapp.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "main/log.h"
#include "main/proc_state.h"

namespace {

struct PeerState {
  long long request_start_ms = 0; /* when the wait for the current request began */
  bool got_bytes = false;         /* a byte of the current request has arrived */
  bool refused = false;           /* the connection is dropped: no more I/O on it */
  /* The reply rate, once the grace time is over. */
  long long window_waited_ms = 0;
  size_t window_bytes = 0;
  bool window_open = false;
  /* The parameter stream as libfcgi reads it. */
  bool in_accept = false;
  int depth = 0;         /* stream reads of this module under way */
  int pending_high = -1; /* first byte of a four-byte length just read, or -1 */
  long declared = 0;     /* what the request's parameters declared so far */
};

PeerState peer;

long long now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

void drop(const char *fmt, int figure) {
  if (!peer.refused) log_warning(fmt, figure);
  peer.refused = true;
}

/* Waits until `fd` is ready for `events` within the limits of the request.
 * Signals that do not end the daemon (SIGHUP, SIGUSR2, SIGPIPE) only resume
 * the wait. Returns 1 when ready, or 0 with errno set (ETIMEDOUT, EINTR for
 * a termination signal). */
int peer_wait(int fd, short events) {
  bool reading = events == POLLIN;
  long long wait_start = now_ms();
  for (;;) {
    if (vumoq_term_signal || shutting_down) {
      errno = EINTR;
      return 0;
    }
    long long now = now_ms();
    long long left;
    bool rated = false;
    if (reading) {
      if (peer.got_bytes) {
        left = peer.request_start_ms + FASTCGI_REQUEST_MS - now;
        if (left <= 0) drop("FastCGI: a request did not arrive whole within %d ms; connection dropped\n", FASTCGI_REQUEST_MS);
      } else {
        left = peer.request_start_ms + FASTCGI_FIRST_BYTE_MS - now;
        if (left <= 0) drop("FastCGI: a peer sent nothing for %d ms; connection dropped\n", FASTCGI_FIRST_BYTE_MS);
      }
    } else {
      left = wait_start + FASTCGI_WRITE_IDLE_MS - now;
      if (left <= 0) drop("FastCGI: a peer took nothing of the reply for %d ms; connection dropped\n", FASTCGI_WRITE_IDLE_MS);
      if (now >= peer.request_start_ms + FASTCGI_REPLY_GRACE_MS) {
        if (!peer.window_open) {
          peer.window_open = true;
          peer.window_waited_ms = 0;
          peer.window_bytes = 0;
        }
        rated = true;
        long long window_left = FASTCGI_RATE_WINDOW_MS - peer.window_waited_ms;
        if (window_left < left) left = window_left;
      }
    }
    if (peer.refused) {
      errno = ETIMEDOUT;
      return 0;
    }
    struct pollfd p = {fd, events, 0};
    int n = poll(&p, 1, left > 0 ? (int)left : 0);
    int saved = errno;
    if (rated) {
      peer.window_waited_ms += now_ms() - now;
      if (peer.window_waited_ms >= FASTCGI_RATE_WINDOW_MS) {
        if (peer.window_bytes < (size_t)FASTCGI_MIN_RATE * FASTCGI_RATE_WINDOW_MS / 1000) {
          drop("FastCGI: a peer took the reply slower than %d bytes/s; connection dropped\n", FASTCGI_MIN_RATE);
          errno = ETIMEDOUT;
          return 0;
        }
        peer.window_waited_ms = 0;
        peer.window_bytes = 0;
      }
    }
    if (n > 0) return 1;
    if (n < 0 && saved != EINTR) {
      errno = saved;
      return 0;
    }
  }
}

/* Each call waits for the peer, then moves what it can without blocking (a
 * short count makes the library call again). As in the library, nothing
 * moves once the daemon is shutting down. */
int peer_io(int fd, char *buf, size_t len, bool reading) {
  for (;;) {
    if (peer.refused) {
      errno = ECONNABORTED;
      return -1;
    }
    if (!peer_wait(fd, reading ? POLLIN : POLLOUT)) return -1;
    ssize_t n = reading ? recv(fd, buf, len, MSG_DONTWAIT) : send(fd, buf, len, MSG_DONTWAIT);
    if (n < 0 && errno == ENOTSOCK) n = reading ? read(fd, buf, len) : write(fd, buf, len);
    if (n > 0) {
      if (reading)
        peer.got_bytes = true;
      else
        peer.window_bytes += (size_t)n;
    }
    if (n >= 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) return (int)n;
  }
}

/* The library's stream reads, as the library has them (fcgiapp.c). */
int stream_get_char(FCGX_Stream *s) {
  if (s->isClosed || !s->isReader) return EOF;
  if (s->rdNext != s->stop) return *s->rdNext++;
  s->fillBuffProc(s);
  if (s->isClosed) return EOF;
  s->stopUnget = s->rdNext;
  if (s->rdNext != s->stop) return *s->rdNext++;
  return EOF;
}

int stream_get_str(char *str, int n, FCGX_Stream *s) {
  if (s->isClosed || !s->isReader || n <= 0) return 0;
  if (n <= s->stop - s->rdNext) {
    memcpy(str, s->rdNext, (size_t)n);
    s->rdNext += n;
    return n;
  }
  int moved = 0;
  for (;;) {
    if (s->rdNext != s->stop) {
      int avail = (int)(s->stop - s->rdNext);
      int m = n - moved < avail ? n - moved : avail;
      memcpy(str, s->rdNext, (size_t)m);
      moved += m;
      s->rdNext += m;
      if (moved == n) return moved;
      str += m;
    }
    if (s->isClosed || !s->isReader) return moved;
    s->fillBuffProc(s);
    if (s->isClosed) return moved;
    s->stopUnget = s->rdNext;
  }
}

/* The library reads the parameters of a request (and of a management
 * record) as a name length and a value length, each one byte, or four
 * with the high bit set, and allocates both at once before it reads them.
 * Inside the library, its only one-byte reads are those lengths, and its
 * only three-byte read after a byte with the high bit set is the rest of
 * one; the daemon's own reads of the body come from outside. */
bool library_reading(void) { return peer.in_accept || peer.depth > 0; }

/* Counts one declared length; false (and the connection refused, the
 * stream ended in an error) past the bound. */
bool declare(FCGX_Stream *s, long len) {
  peer.declared += len + FASTCGI_PARAM_COST;
  if (len <= FASTCGI_PARAMS_BOUND && peer.declared <= FASTCGI_PARAMS_BOUND) return true;
  drop("FastCGI: a request declared parameters of more than %d bytes; connection dropped\n", FASTCGI_PARAMS_BOUND);
  s->isClosed = 1;
  s->FCGI_errno = FCGX_PARAMS_ERROR;
  return false;
}

}  // namespace

void fastcgi_peer_connected(int fd) {
  (void)fd;
  peer.refused = false;
  fastcgi_peer_request_begins();
}

void fastcgi_peer_request_begins(void) {
  peer.request_start_ms = now_ms();
  peer.got_bytes = false;
  peer.window_open = false;
  peer.pending_high = -1;
  peer.declared = 0;
}

void fastcgi_peer_in_accept(bool in) { peer.in_accept = in; }

bool fastcgi_peer_refused(void) { return peer.refused; }

/* The library's descriptor I/O and its stream reads, replaced: the library
 * calls them through the dynamic linker, so the daemon's definitions take
 * their place. Its own I/O blocks without a time limit and does not survive
 * a signal (a socket time-out option would turn every handled signal into
 * an I/O error, dropping the request under way). */
extern "C" int OS_Read(int fd, char *buf, size_t len) { return peer_io(fd, buf, len, true); }
extern "C" int OS_Write(int fd, char *buf, size_t len) { return peer_io(fd, buf, len, false); }

/* The library's close shuts the sending side and then reads until the peer
 * closes too, up to two seconds for each read, so that late bytes from the
 * peer do not make the kernel reset the connection under the reply. The
 * daemon drains only what has already arrived and never waits. */
extern "C" int OS_Close(int fd, int shutdown_ok) {
  if (fd == -1) return 0;
  if (shutdown_ok && shutdown(fd, SHUT_WR) == 0) {
    char trash[1024];
    for (int i = 0; i < 64; i++)
      if (recv(fd, trash, sizeof trash, MSG_DONTWAIT) <= 0) break;
  }
  return close(fd);
}

extern "C" int FCGX_GetChar(FCGX_Stream *stream) {
  bool lib = library_reading();
  peer.depth++;
  int c = stream_get_char(stream);
  peer.depth--;
  if (!lib) return c;
  peer.pending_high = -1;
  if (c == EOF) return c;
  if (c & 0x80) {
    peer.pending_high = c;
    return c;
  }
  return declare(stream, c) ? c : EOF;
}

extern "C" int FCGX_GetStr(char *str, int n, FCGX_Stream *stream) {
  bool lib = library_reading();
  int high = peer.pending_high;
  if (lib) peer.pending_high = -1;
  peer.depth++;
  int got = stream_get_str(str, n, stream);
  peer.depth--;
  if (lib && n == 3 && high >= 0 && got == 3) {
    const unsigned char *b = (const unsigned char *)str;
    long len = ((long)(high & 0x7f) << 24) | ((long)b[0] << 16) | ((long)b[1] << 8) | b[2];
    if (!declare(stream, len)) return 0;
  }
  return got;
}
