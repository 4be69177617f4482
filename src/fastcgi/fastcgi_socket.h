/* The FastCGI connection's socket, as a request's transport: every wait is
 * bounded, so that one peer cannot hold the single-threaded daemon.
 * Failures: a dropped connection is sticky in the socket (`refused`), seen by
 * the request as a failed transport call; the limits' parser returns false
 * with the reason. */
#ifndef VUMOQ_FASTCGI_SOCKET_H
#define VUMOQ_FASTCGI_SOCKET_H

#include <stddef.h>

#include "fastcgi/fastcgi_request.h"

/* What one peer may make the daemon wait for, in milliseconds and bytes. */
struct FastcgiLimits {
  /* A connection (or a kept connection between requests) that sends nothing for this long is dropped. */
  int first_byte_ms;
  /* A request's parameters and body must have arrived this long after the wait for it began. */
  int request_ms;
  /* A peer that takes no byte of the reply for this long is dropped. */
  int write_idle_ms;
  /* From this long after the request began, a peer that the daemon waits on
   * must take at least min_rate bytes a second of the reply, counted over
   * each rate_window_ms spent waiting for it. */
  int reply_grace_ms;
  int rate_window_ms;
  int min_rate;
  /* What the parameters of one request may declare in all. */
  size_t params_bound;
  /* --debug-fastcgi: how long the relay waits for the first byte of the
   * reply on standard input. */
  int relay_input_ms;
  /* A listing still being read this long after its request arrived stops
   * as if the store had failed; 0 for no such deadline. */
  int listing_ms;
};

extern const FastcgiLimits fastcgi_default_limits;

/* Sets the limits named in `text`, "name=value" pairs apart by commas
 * (first_byte_ms=200,request_ms=500); the others keep their values. The
 * names are the fields' own. Tests shorten the limits this way, through
 * VUMOQ_LIMITS, so that a test of a limit does not wait out the real one.
 * Returns false, with what is wrong in `why`, for an unknown name or a value
 * that is not a whole number in range; `limits` is then left as it was. */
bool fastcgi_limits_parse(const char *text, FastcgiLimits *limits, char *why, size_t why_len);

struct FastcgiSocket {
  int fd;
  FastcgiLimits limits;
  long long request_start_ms; /* when the wait for the current request began */
  bool got_bytes;             /* a byte of the current request has arrived */
  bool refused;               /* dropped for a limit: no more I/O */
  /* The reply rate, once the grace time is over. */
  bool window_open;
  long long window_waited_ms;
  size_t window_bytes;
  /* The reply in the kernel's queue, as last seen, and when the peer last took some. */
  bool outq_known; /* the kernel tells the queue's length */
  size_t queued;
  long long last_taken_ms;
};

void fastcgi_socket_init(FastcgiSocket *s, int fd, const FastcgiLimits *limits);
/* The wait for the next request on the connection begins now. */
void fastcgi_socket_request_begins(FastcgiSocket *s);
FastcgiTransport fastcgi_socket_transport(FastcgiSocket *s);
/* FastcgiRequest::input_waiting for a FastcgiSocket: a byte has arrived
 * (the peer's end, which leaves the reply free to go out, is none). */
bool fastcgi_socket_input_waiting(void *ctx);
/* Closes without lingering: what has already arrived is discarded first,
 * so that the close is orderly. */
void fastcgi_socket_close(FastcgiSocket *s);
/* Closes with a reset: the peer sees a broken reply, not a shorter one. */
void fastcgi_socket_reset(FastcgiSocket *s);

#endif
