/* In-memory requests: runs the dispatcher without a FastCGI peer (a seam for unit tests and fuzzing). */
#ifndef VUMOQ_REST_MEMORY_H
#define VUMOQ_REST_MEMORY_H

#include <stddef.h>

#include <string>
#include <vector>

#include "rest/rest.h"

/* One request whose parameters and body live in memory, with output and
 * error streams that collect what is written to them. The FastCGI kit's
 * stream calls (FCGX_GetStr, FCGX_UnGetChar, FCGX_FPrintF, ...) work on it
 * as on a connection: the body can be handed over in fragments and the
 * output goes through a small buffer, so the kit's refill and flush paths
 * run as they do with a real peer.
 *
 * This is a seam for unit tests and fuzz targets; the daemon never uses it.
 * The record is private to the object (the daemon's `rest_req` is not
 * touched), but the process-wide state the dispatcher relies on (`opts`,
 * `node_list`, `rio`) is the caller's to set up. */
class RestMemoryRequest {
 public:
  /* `env`: a NULL-terminated list of "NAME=value" texts (NULL for none),
   * copied because the dispatcher writes into REQUEST_URI. `body`: the
   * bytes of the input stream, copied. `in_chunk`: how many bytes each
   * refill of the input stream hands over; 0 hands over the whole body at
   * the first read. */
  RestMemoryRequest(const char *const *env, const void *body, size_t body_len, size_t in_chunk = 0);
  RestMemoryRequest(const RestMemoryRequest &) = delete;
  RestMemoryRequest &operator=(const RestMemoryRequest &) = delete;

  RestRequest *req() { return &req_; }
  /* Everything written to the output stream so far (flushes it first). */
  const std::string &out();
  /* Everything written to the error stream so far (flushes it first). */
  const std::string &err();
  /* Body bytes that nobody has read. */
  size_t unread() const;

 private:
  struct Sink {
    FCGX_Stream stream;
    unsigned char buf[128]; /* small on purpose: long replies take several flushes */
    std::string collected;
  };
  static void fill(FCGX_Stream *s);
  static void empty(FCGX_Stream *s, int do_close);
  void sink_init(Sink *sink);

  std::vector<std::string> env_texts_;
  std::vector<char *> envp_;
  std::vector<unsigned char> body_; /* one byte more than the body, so it never is empty */
  size_t body_len_;
  size_t in_chunk_;
  FCGX_Stream in_;
  Sink out_, err_;
  RestRequest req_;
};

/* Feeds one request to `rest_handle_request` and returns its result; `out`,
 * if given, receives the bytes written to the output stream. A request
 * that finds no node (REST_NO_NODE) writes nothing here: the front end's
 * unknown-request page is not part of the dispatcher. */
RestResult rest_memory_request(const char *const *env, const void *body, size_t body_len, std::string *out,
                               size_t in_chunk = 0);

#endif
