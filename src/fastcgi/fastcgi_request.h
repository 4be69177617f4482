/* A FastCGI request as the layers above see it: its parameters, its body
 * and the two streams of its reply, over a connection given as a pair of
 * calls (a socket in the daemon, memory in the tests).
 * Failures: sticky in the request (`broken`): once its connection failed,
 * every stream call returns -1 and no more I/O is done; accept and finish say
 * only whether the connection goes on. */
#ifndef VUMOQ_FASTCGI_REQUEST_H
#define VUMOQ_FASTCGI_REQUEST_H

#include <stddef.h>
#include <sys/types.h>

#include "fastcgi/fastcgi_record.h"

struct FastcgiRequest;

/* The peer. read: up to `cap` bytes, their count, 0 at the end of the
 * connection, -1 when it failed or was dropped. write: all `len` bytes, 0,
 * or -1 when it failed or was dropped. */
struct FastcgiTransport {
  ssize_t (*read)(void *ctx, char *buf, size_t cap);
  int (*write)(void *ctx, const void *data, size_t len);
  void *ctx;
};

/* One stream of the reply (STDOUT or STDERR): a fixed buffer that goes out
 * as one record when it is full, when it is flushed and at the end. */
struct FastcgiStream {
  FastcgiRequest *req;
  unsigned char *buf; /* a header's room, `cap` bytes of content, room for the closing records */
  size_t cap, len;
  int type;
  bool used; /* written to: the stream gets its closing record */
};

/* What a stream's buffer holds beyond its content: the record header in
 * front, and behind it an empty record and END_REQUEST, so that the end of
 * a reply goes out in the same write as its last bytes. */
enum { FASTCGI_STREAM_EXTRA = FASTCGI_HEADER_LEN + 3 * FASTCGI_HEADER_LEN };
/* The largest request body the daemon takes, in bytes. A full zones PUT
 * (257 zones, every name byte escaped, every number at its widest) is about
 * 129 KB; the bound is twice that, and a body announced above it is refused
 * unread, so no client can make the daemon hold more. The CGI relay holds a
 * body of up to this size before it connects. */
static const int32_t FASTCGI_BODY_MAX = 256 * 1024;

struct FastcgiRequest {
  FastcgiTransport io;
  FastcgiReader reader;
  FastcgiStream *out, *err;
  char **envp; /* the parameters, "NAME=value", NULL-terminated */
  unsigned id;
  int role, flags;
  /* Bytes from the peer that the reader has not taken. */
  char *raw;
  size_t raw_cap, raw_pos, raw_len;
  /* Body bytes the reader gave that the caller has not taken. */
  const char *body;
  size_t body_len;
  size_t body_taken; /* handed to the caller in all, less what it put back */
  int unget;         /* a byte put back, or -1 */
  bool body_ended;   /* the body's end (or an abort) has been read */
  bool input_ended;  /* the peer sent its last byte: the reply may still go out */
  bool broken;       /* the connection failed or spoke garbage: no more I/O on it */
  bool aborted;      /* the web server abandoned the request under way */
  /* Whether bytes from the peer wait to be read now, without waiting for
   * them (NULL: there is no telling); see fastcgi_request_gone. */
  bool (*input_waiting)(void *ctx);
};

/* `raw`: the input buffer (its size `raw_cap`); `params_bound`: what the
 * parameters of one request may declare in all. */
void fastcgi_request_init(FastcgiRequest *r, FastcgiTransport io, char *raw, size_t raw_cap, size_t params_bound);
void fastcgi_request_free(FastcgiRequest *r);
/* A new connection begins: nothing read from the last one is kept. */
void fastcgi_request_connect(FastcgiRequest *r);
/* `buf` holds `size` bytes: FASTCGI_STREAM_EXTRA of them and the content. */
void fastcgi_stream_init(FastcgiStream *s, FastcgiRequest *r, int type, unsigned char *buf, size_t size);

enum FastcgiAccept {
  FASTCGI_ACCEPTED = 0, /* a request's parameters have arrived: envp holds them */
  FASTCGI_CONN_END,     /* the connection ended, failed or was dropped */
};
/* Reads up to the next request's parameters, answering management records
 * and refusing other roles on the way. */
int fastcgi_request_accept(FastcgiRequest *r);
/* Ends the request: the rest of its body is read, then the closing records
 * and END_REQUEST go out. True when the connection may carry another. */
bool fastcgi_request_finish(FastcgiRequest *r);
/* Ends the request without an end: what was written goes out, and the
 * connection is to be reset. */
void fastcgi_request_cut(FastcgiRequest *r);
/* Whether the web server has gone from the request under way: a write to
 * it failed, or it sent FCGI_ABORT_REQUEST. Only what has already arrived
 * is read; body bytes found on the way are kept for fastcgi_read. */
bool fastcgi_request_gone(FastcgiRequest *r);

/* The body, as the request's STDIN stream brings it. fastcgi_read returns
 * the count it read, fewer than `n` only at the body's end. */
int fastcgi_read(FastcgiRequest *r, char *buf, int n);
/* The next byte, or -1 at the body's end. */
int fastcgi_getc(FastcgiRequest *r);
/* Puts one byte back for the next read (one at a time). */
void fastcgi_ungetc(FastcgiRequest *r, int c);

/* The reply. Each returns 0, or -1 once the connection has failed. */
int fastcgi_write(FastcgiStream *s, const void *data, size_t len);
int fastcgi_putc(FastcgiStream *s, int c);
int fastcgi_printf(FastcgiStream *s, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int fastcgi_flush(FastcgiStream *s);

#endif
