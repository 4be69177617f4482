/* In-memory requests: runs the dispatcher without a FastCGI peer (a seam for unit tests and fuzzing).
 * Failures: the dispatcher's RestResult. */
#ifndef VUMOQ_REST_MEMORY_H
#define VUMOQ_REST_MEMORY_H

#include <stddef.h>

#include <string>
#include <vector>

#include "rest/rest_request.h"
#include "rest/rest_tree.h"

/* One request whose parameters and body live in memory. They are encoded
 * as the records a web server sends and read back through the daemon's own
 * record reader, and the reply goes through the daemon's record writer, as
 * on a connection: the body can be handed over in fragments and the output
 * goes through a small buffer, so that the refill and flush paths run as
 * they do with a real peer.
 *
 * This is a seam for unit tests and fuzz targets; the daemon never uses it.
 * The record is private to the object, and the handlers use the store
 * connection given to it; the process-wide state the dispatcher relies on
 * (`opts`, `node_list`) is the caller's to set up. */
class RestMemoryRequest {
 public:
  /* `env`: a NULL-terminated list of "NAME=value" texts (NULL for none).
   * `body`: the bytes of the request's body. `in_chunk`: how many bytes of
   * the encoded request each read of the connection hands over; 0 hands
   * over the whole request at the first read. */
  /* `store` is the connection the request's handler sends its commands over. */
  RestMemoryRequest(const char *const *env, const void *body, size_t body_len, size_t in_chunk = 0,
                    RedisIo *store = nullptr);
  ~RestMemoryRequest();
  RestMemoryRequest(const RestMemoryRequest &) = delete;
  RestMemoryRequest &operator=(const RestMemoryRequest &) = delete;

  RestRequest *req() { return &req_; }
  /* Everything written to the output stream so far (flushes it first). */
  const std::string &out();
  /* Body bytes that nobody has read. */
  size_t unread() const;
  /* The records written to the connection so far, as they are. */
  const std::string &records() const { return wire_; }

 private:
  static ssize_t read(void *ctx, char *buf, size_t cap);
  static int write(void *ctx, const void *data, size_t len);
  void collect();

  std::string input_;
  size_t input_pos_ = 0;
  size_t in_chunk_;
  size_t body_len_;
  std::string wire_;
  std::string out_text_;
  char raw_[512];
  unsigned char out_buf_[FASTCGI_STREAM_EXTRA + 128]; /* small on purpose: long replies take several records */
  unsigned char err_buf_[FASTCGI_STREAM_EXTRA + 64];
  FastcgiStream out_, err_;
  RestRequest req_;
};

/* The records a web server sends for one request (id 1, responder, the
 * connection not kept): the tests' and the seam's encoder. */
std::string fastcgi_encode_request(const char *const *env, const void *body, size_t body_len);

/* Feeds one request to `rest_handle_request` and returns its result; `out`,
 * if given, receives the bytes written to the output stream. A request
 * that finds no node (REST_NO_NODE) writes nothing here: the front end's
 * unknown-request page is not part of the dispatcher. */
RestResult rest_memory_request(const char *const *env, const void *body, size_t body_len, std::string *out,
                               size_t in_chunk = 0, RedisIo *store = nullptr);

#endif
