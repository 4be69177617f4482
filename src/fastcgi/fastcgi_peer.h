/* The FastCGI peer as the daemon lets libfcgi see it: the descriptor I/O
 * under the library, with the time limits that keep one peer from holding
 * the single-threaded daemon and the bound on declared parameter lengths
 * that keeps it from making the library allocate without end. */
#ifndef VUMOQ_FASTCGI_PEER_H
#define VUMOQ_FASTCGI_PEER_H

#include <stddef.h>

/* The limits, in milliseconds and bytes. */
enum {
  /* A connection (or a kept connection between requests) that sends nothing for this long is dropped. */
  FASTCGI_FIRST_BYTE_MS = 1000,
  /* A request's parameters and body must have arrived this long after the wait for it began. */
  FASTCGI_REQUEST_MS = 5000,
  /* A peer that takes no byte of the reply for this long is dropped. */
  FASTCGI_WRITE_IDLE_MS = 5000,
  /* From this long after the request began, a peer that the daemon waits on
   * must take at least FASTCGI_MIN_RATE bytes a second of the reply, counted
   * over each FASTCGI_RATE_WINDOW_MS spent waiting for it. */
  FASTCGI_REPLY_GRACE_MS = 10000,
  FASTCGI_RATE_WINDOW_MS = 5000,
  FASTCGI_MIN_RATE = 16384,
  /* What the parameters of one request may declare in all: the names and
   * values, and FASTCGI_PARAM_COST more for each of them (the library's
   * bookkeeping). A web server sends a few KiB. */
  FASTCGI_PARAMS_BOUND = 4 << 20,
  FASTCGI_PARAM_COST = 16,
};

/* A connection was accepted on `fd`. */
void fastcgi_peer_connected(int fd);
/* The wait for the next request on the connection begins now. */
void fastcgi_peer_request_begins(void);
/* The library's accept (which reads the request's parameters) starts or ends. */
void fastcgi_peer_in_accept(bool in);
/* The connection was dropped for one of the limits above. */
bool fastcgi_peer_refused(void);

#endif
