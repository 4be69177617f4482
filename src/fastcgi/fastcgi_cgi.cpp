/* The CGI bridge: a FastCGI client for one request. */
#include "fastcgi/fastcgi_cgi.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "fastcgi/fastcgi_record.h"
#include "platform/monotonic.h"
#include "platform/os_write.h"
#include "base/vq_assert.h"
#include "fastcgi/fastcgi_request.h"

namespace {

// Relays one request as a FastCGI client: connects, sends the begin record, the parameters and the
// body in that order, then decodes the reply and writes it to the caller's descriptors. One
// deadline bounds the connection and the socket sends, while each wait for reply bytes gets a
// fresh time-out. A failure before any reply output becomes an error page; after that only a note
// on the error descriptor is possible. Each connection carries a single request, so one constant
// id serves for sending and for reading the reply.
const unsigned ID = 1;

/* Waits for `events` until `deadline` (monotonic ms); true when ready. */
bool wait_for(int fd, short events, long long deadline) {
  for (;;) {
    // The time left is worked out anew on each pass, so signals cannot stretch the wait; a poll
    // that times out ends here on the next pass.
    long long left = deadline - monotonic_ms();
    if (left <= 0) return false;
    struct pollfd p = {fd, events, 0};
    int n = poll(&p, 1, (int)left);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

/* The connection to the daemon, or -1. */
int connect_to(const char *address, long long deadline) {
  struct sockaddr_storage ss;
  socklen_t ss_len = 0;
  memset(&ss, 0, sizeof ss);
  if (strchr(address, '/')) {
    struct sockaddr_un *sa = (struct sockaddr_un *)&ss;
    // The path must leave room for its terminating zero, or the strcpy below would overrun
    // sun_path.
    if (strlen(address) >= sizeof sa->sun_path) return -1;
    sa->sun_family = AF_UNIX;
    strcpy(sa->sun_path, address);
    ss_len = sizeof *sa;
  } else {
    // The last colon splits host from port: "localhost:9000" gives a host of 9 bytes and the
    // service "9000". An empty host is refused, as is one of 256 bytes or more, which would leave
    // no room for the zero.
    const char *colon = strrchr(address, ':');
    if (!colon || colon == address || colon - address >= 256) return -1;
    char host[256];
    memcpy(host, address, (size_t)(colon - address));
    host[colon - address] = 0;
    struct addrinfo hints, *found = nullptr;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo(host, colon + 1, &hints, &found) != 0 || !found) return -1;
    memcpy(&ss, found->ai_addr, found->ai_addrlen);
    ss_len = found->ai_addrlen;
    freeaddrinfo(found);
  }
  int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  int rc = connect(fd, (struct sockaddr *)&ss, ss_len);
  /* A unix socket whose queue is full refuses at once: the daemon is busy,
   * and the wait for it is bounded like the rest. */
  while (rc != 0 && errno == EAGAIN && ss.ss_family == AF_UNIX && monotonic_ms() < deadline) {
    struct timespec pause = {0, 20 * 1000 * 1000};
    nanosleep(&pause, nullptr);
    rc = connect(fd, (struct sockaddr *)&ss, ss_len);
  }
  if (rc != 0) {
    int err = 0;
    socklen_t len = sizeof err;
    // On a non-blocking socket EINPROGRESS means the connection is still being made. Becoming
    // writable only says that the attempt is over; SO_ERROR tells whether it succeeded.
    if (errno != EINPROGRESS || !wait_for(fd, POLLOUT, deadline) ||
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      close(fd);
      return -1;
    }
  }
  return fd;
}

bool send_all(int fd, const void *data, size_t len, long long deadline) {
  const char *p = (const char *)data;
  while (len) {
    // MSG_NOSIGNAL turns a connection closed by the daemon into an error return, where SIGPIPE
    // would by default end the process before it could write an error reply.
    ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      if (!wait_for(fd, POLLOUT, deadline)) return false;
      continue;
    }
    if (n <= 0) return false;
    p += n;
    len -= (size_t)n;
  }
  return true;
}

/* A record of `len` bytes of `data` (at most FASTCGI_CONTENT_MAX). */
bool send_record(int fd, int type, const char *data, size_t len, long long deadline) {
  unsigned char h[FASTCGI_HEADER_LEN];
  fastcgi_header(h, type, ID, len, 0);
  // A record of length 0 is a bare header, which is how a FastCGI stream is ended.
  return send_all(fd, h, sizeof h, deadline) && (len == 0 || send_all(fd, data, len, deadline));
}

// Lengths below 128 take one byte, others four, high byte first with the top bit set as the mark:
// 300 becomes 0x80 0x00 0x01 0x2C. `*at` moves past what was written.
void put_length(char *buf, size_t *at, size_t n) {
  if (n < 128) {
    buf[(*at)++] = (char)n;
    return;
  }
  buf[(*at)++] = (char)(0x80 | (n >> 24));
  buf[(*at)++] = (char)(n >> 16);
  buf[(*at)++] = (char)(n >> 8);
  buf[(*at)++] = (char)n;
}

/* A record's worth of room, shared by the stages of one relay, which run
 * one after the other. */
struct RecordBuffer {
  char bytes[FASTCGI_CONTENT_MAX];
};

/* Name-value pairs, through one record's buffer. */
bool send_params(int fd, char **env, RecordBuffer *room, long long deadline) {
  char *buf = room->bytes;
  const size_t size = sizeof room->bytes;
  size_t at = 0;
  for (; env && *env; env++) {
    // The first '=' ends the name, so a value may itself contain '='. Entries without one are
    // skipped.
    const char *eq = strchr(*env, '=');
    if (!eq) continue;
    size_t name_len = (size_t)(eq - *env), value_len = strlen(eq + 1);
    if (name_len > 0x7fffffff || value_len > 0x7fffffff) continue;
    char lens[8];
    size_t n = 0;
    put_length(lens, &n, name_len);
    put_length(lens, &n, value_len);
    /* The pair as a byte stream: lengths, name, value. */
    const char *parts[3] = {lens, *env, eq + 1};
    size_t sizes[3] = {n, name_len, value_len};
    for (int i = 0; i < 3; i++) {
      const char *p = parts[i];
      size_t left = sizes[i];
      while (left) {
        if (at == size) {
          if (!send_record(fd, FASTCGI_PARAMS, buf, at, deadline)) return false;
          at = 0;
        }
        // Pairs may straddle records: with 10 bytes of room and a 25-byte value, 10 are copied,
        // the full record is sent, and the other 15 start the next one.
        size_t k = size - at < left ? size - at : left;
        memcpy(buf + at, p, k);
        at += k;
        p += k;
        left -= k;
      }
    }
  }
  // An empty buffer must not be sent here, since an empty record already means the end of the
  // parameters.
  if (at && !send_record(fd, FASTCGI_PARAMS, buf, at, deadline)) return false;
  return send_record(fd, FASTCGI_PARAMS, "", 0, deadline);
}

}  // namespace

unsigned long long fastcgi_cgi_body_length(char **env) {
  unsigned long long n = 0;
  for (char **e = env; e && *e; e++)
    if (strncmp(*e, "CONTENT_LENGTH=", 15) == 0) {
      char *end = nullptr;
      n = strtoull(*e + 15, &end, 10);
      if ((*e)[15] < '0' || (*e)[15] > '9' || *end) n = 0;
    }
  return n;
}

namespace {

/* The body, read whole before the daemon is asked: the daemon serves one
 * connection at a time, and a client that sends its body slowly, or never,
 * must hold up no one but itself. Never more than the daemon takes. */
char body_buf[FASTCGI_BODY_MAX];

enum BodyRead { BODY_WHOLE, BODY_SHORT, BODY_LATE };

/* `len` bytes of `in_fd` into body_buf by `deadline`. */
BodyRead read_body(int in_fd, size_t len, long long deadline) {
  size_t got = 0;
  while (got < len) {
    if (!wait_for(in_fd, POLLIN, deadline)) return BODY_LATE;
    ssize_t n = read(in_fd, body_buf + got, len - got);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return BODY_SHORT;
    got += (size_t)n;
  }
  return BODY_WHOLE;
}

/* The body held, in records, then the end. */
bool send_body(int fd, size_t len, long long deadline) {
  for (size_t at = 0; at < len;) {
    const size_t most = FASTCGI_CONTENT_MAX;
    size_t k = len - at < most ? len - at : most;
    if (!send_record(fd, FASTCGI_STDIN, body_buf + at, k, deadline)) return false;
    at += k;
  }
  return send_record(fd, FASTCGI_STDIN, "", 0, deadline);
}

int fail_reply(int out_fd, int err_fd, const char *status, const char *what) {
  char text[512];
  int n = snprintf(text, sizeof text, "Status: %s\r\nContent-type: text/plain\r\n\r\n%s\r\n", status, what);
  if (n > 0) os_write_all(out_fd, text, (size_t)n < sizeof text ? (size_t)n : sizeof text - 1);
  n = snprintf(text, sizeof text, "vumoq-cgi: %s\n", what);
  if (n > 0) os_write_all(err_fd, text, (size_t)n < sizeof text ? (size_t)n : sizeof text - 1);
  return 1;
}

}  // namespace

int fastcgi_cgi_relay(const char *address, char **env, int in_fd, int out_fd, int err_fd, int timeout_ms,
                      int body_ms) {
  const unsigned long long announced = fastcgi_cgi_body_length(env);
  VQ_ASSERT(announced <= sizeof body_buf);
  const size_t body_len = (size_t)announced;
  switch (read_body(in_fd, body_len, monotonic_ms() + body_ms)) {
    case BODY_LATE:
      return fail_reply(out_fd, err_fd, "408 Request Timeout", "The request body did not arrive in time.");
    case BODY_SHORT:
      return fail_reply(out_fd, err_fd, "400 Bad Request", "The request body ended before its announced length.");
    case BODY_WHOLE:
      break;
  }
  long long deadline = monotonic_ms() + timeout_ms;
  int fd = connect_to(address, deadline);
  if (fd < 0) return fail_reply(out_fd, err_fd, "502 Bad Gateway", "The Vumoq daemon cannot be reached.");
  const unsigned char begin[8] = {0, FASTCGI_RESPONDER, 0, 0, 0, 0, 0, 0};
  RecordBuffer room;
  if (!send_record(fd, FASTCGI_BEGIN_REQUEST, (const char *)begin, sizeof begin, deadline) ||
      !send_params(fd, env, &room, deadline) || !send_body(fd, body_len, deadline)) {
    close(fd);
    return fail_reply(out_fd, err_fd, "502 Bad Gateway", "The Vumoq daemon did not take the request.");
  }
  FastcgiReplyReader reader;
  fastcgi_reply_init(&reader, ID);
  char *buf = room.bytes;
  bool written = false;
  for (;;) {
    /* The daemon serves one connection at a time: the wait is for the
     * first byte, and then for each next one. */
    if (!wait_for(fd, POLLIN, monotonic_ms() + timeout_ms)) break;
    ssize_t n = recv(fd, buf, sizeof room.bytes, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    const char *p = buf;
    size_t left = (size_t)n;
    while (left) {
      FastcgiReplyEvent ev;
      size_t used = 0;
      int e = fastcgi_reply_next(&reader, p, left, &used, &ev);
      p += used;
      left -= used;
      if (e == FASTCGI_REPLY_STDOUT) {
        written = true;
        if (!os_write_all(out_fd, ev.data, ev.len)) {
          close(fd);
          return 1;
        }
      } else if (e == FASTCGI_REPLY_STDERR) {
        os_write_all(err_fd, ev.data, ev.len);
      } else if (e == FASTCGI_REPLY_END) {
        close(fd);
        return 0;
      } else if (e == FASTCGI_REPLY_ERROR) {
        left = 0;
        n = -1;
      }
    }
    if (n < 0) break;
  }
  close(fd);
  if (written) {
    os_write_all(err_fd, "vumoq-cgi: the reply was cut short\n", 35);
    return 1;
  }
  return fail_reply(out_fd, err_fd, "504 Gateway Timeout", "The Vumoq daemon did not answer.");
}
