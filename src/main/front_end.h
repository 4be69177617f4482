/* The daemon's front end: listening socket, accept loop, echo and relay modes,
 * and the tie of each FastCGI request to the REST dispatcher.
 * Failures: start-up gives 0 or -1 (logged); the loop ends on a negative
 * errno value; a request's failure is the dispatcher's RestResult, read here. */
#ifndef VUMOQ_FRONT_END_H
#define VUMOQ_FRONT_END_H

#include <sys/stat.h>

#include "fastcgi/fastcgi_record.h"
#include "fastcgi/fastcgi_request.h"
#include "fastcgi/fastcgi_socket.h"
#include "rest/rest_request.h"

/* What the front end works with: the listening socket, the connection
 * being served with its limits, the one request record, reused for every
 * request, and its fixed buffers. The lifecycle owns the one instance and
 * gives it the store connection. */
struct FastcgiFrontEnd {
  FastcgiFrontEnd();
  FastcgiFrontEnd(const FastcgiFrontEnd &) = delete;
  FastcgiFrontEnd &operator=(const FastcgiFrontEnd &) = delete;

  RedisIo *store = nullptr; /* handed to each request; not owned */
  int listen_fd = -1;
  int adopted_fd = -1; /* a listening socket handed over as descriptor 0, once taken over */
  FastcgiSocket conn;  /* fd -1 for none */
  RestRequest req;
  /* The peer's bytes as they come, and the reply, which leaves in records
   * of up to 32 KiB: a 480 KB listing is fifteen writes, and the daemon
   * holds 32 KiB less than records of 64 KiB would take once it has sent
   * one. */
  char raw_buf[16384];
  unsigned char out_buf[FASTCGI_STREAM_EXTRA + 32768];
  unsigned char err_buf[FASTCGI_STREAM_EXTRA + 512];
  FastcgiStream out_stream, err_stream;
  /* The unix socket the daemon made, removed again at teardown if it is
   * still the same file. */
  struct stat socket_file;
  bool socket_file_made = false;
  char sockpath[24];
  char request_summary[100];
  int echo_count = 0;
};

/* Takes over a listening socket handed over as descriptor 0, before
 * anything (daemon mode) replaces that descriptor. */
void fastcgi_adopt_listener(FastcgiFrontEnd *fe);
/* 0, or -1 when the front end cannot start. Builds the resource tree. */
int fastcgi_init(FastcgiFrontEnd *fe);
/* One pass of the accept loop: 0 to go on, non-zero to end the loop. */
int fastcgi_loop(FastcgiFrontEnd *fe);
/* The front end's part of the teardown. */
void fastcgi_shutdown(FastcgiFrontEnd *fe);
/* Normal-mode answer of the current request: the dispatcher's result, the
 * "Unknown request" page written for REST_NO_NODE. */
RestResult fastcgi_handle_request(FastcgiFrontEnd *fe);

#endif
