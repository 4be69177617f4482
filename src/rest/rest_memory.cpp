/* In-memory requests: FastCGI records over memory buffers, for unit tests and fuzzing. */
#include "rest/rest_memory.h"

#include <string.h>

#include "fastcgi/fastcgi_record.h"

namespace {

// Turns a request into FastCGI records held in a string, runs them through the record reader, and
// captures the reply records in a second string. The constructor encodes the input, then prepares
// the request and both output streams before accepting the request and beginning the REST layer,
// so a handler can run as soon as it returns. Afterwards out() flushes the output and parses the
// captured records back into plain text.
void put_record(std::string *out, int type, const char *data, size_t len) {
  unsigned char h[FASTCGI_HEADER_LEN];
  fastcgi_header(h, type, 1, len, 0);
  out->append((const char *)h, sizeof h);
  out->append(data, len);
}

// Splits data into records of at most FASTCGI_CONTENT_MAX bytes. The final empty record marks the
// end of the stream, so empty data yields just that record.
void put_stream(std::string *out, int type, const std::string &data) {
  for (size_t i = 0; i < data.size(); i += FASTCGI_CONTENT_MAX) {
    size_t n = data.size() - i < (size_t)FASTCGI_CONTENT_MAX ? data.size() - i : (size_t)FASTCGI_CONTENT_MAX;
    put_record(out, type, data.data() + i, n);
  }
  put_record(out, type, "", 0);
}

// Lengths below 128 take one byte; larger ones take four, big-endian, with the top bit set as the
// marker. For example, 300 becomes 80 00 01 2C in hex.
void put_length(std::string *out, size_t n) {
  if (n < 128) {
    out->push_back((char)n);
    return;
  }
  out->push_back((char)(0x80 | (n >> 24)));
  out->push_back((char)(n >> 16));
  out->push_back((char)(n >> 8));
  out->push_back((char)n);
}

}  // namespace

std::string fastcgi_encode_request(const char *const *env, const void *body, size_t body_len) {
  std::string out;
  const char begin[8] = {0, FASTCGI_RESPONDER, 0, 0, 0, 0, 0, 0};
  put_record(&out, FASTCGI_BEGIN_REQUEST, begin, sizeof begin);
  std::string params;
  for (size_t i = 0; env && env[i]; i++) {
    const char *eq = strchr(env[i], '=');
    // An entry without "=" is sent as a name with an empty value.
    size_t name_len = eq ? (size_t)(eq - env[i]) : strlen(env[i]);
    const char *value = eq ? eq + 1 : "";
    put_length(&params, name_len);
    put_length(&params, strlen(value));
    params.append(env[i], name_len);
    params.append(value);
  }
  put_stream(&out, FASTCGI_PARAMS, params);
  put_stream(&out, FASTCGI_STDIN, std::string((const char *)body, body_len));
  return out;
}

RestMemoryRequest::RestMemoryRequest(const char *const *env, const void *body, size_t body_len, size_t in_chunk,
                                     RedisIo *store)
    : input_(fastcgi_encode_request(env, body, body_len)), in_chunk_(in_chunk), body_len_(body_len) {
  // Must come before the store and streams are set, since it would wipe them.
  memset(&req_, 0, sizeof req_);
  req_.store = store;
  FastcgiRequest *r = &req_.fcgi_req;
  fastcgi_request_init(r, {read, write, this}, raw_, sizeof raw_, FASTCGI_PARAMS_BOUND);
  fastcgi_stream_init(&out_, r, FASTCGI_STDOUT, out_buf_, sizeof out_buf_);
  fastcgi_stream_init(&err_, r, FASTCGI_STDERR, err_buf_, sizeof err_buf_);
  r->out = &out_;
  r->err = &err_;
  fastcgi_request_accept(r);
  rest_request_begin(&req_);
}

RestMemoryRequest::~RestMemoryRequest() { fastcgi_request_free(&req_.fcgi_req); }

ssize_t RestMemoryRequest::read(void *ctx, char *buf, size_t cap) {
  RestMemoryRequest *m = (RestMemoryRequest *)ctx;
  size_t n = m->input_.size() - m->input_pos_;
  // An in_chunk_ of 0 means no limit. With 10 bytes left, in_chunk_ 3 and cap 512, this read
  // returns 3; once the input is used up it returns 0.
  if (m->in_chunk_ && n > m->in_chunk_) n = m->in_chunk_;
  if (n > cap) n = cap;
  memcpy(buf, m->input_.data() + m->input_pos_, n);
  m->input_pos_ += n;
  return (ssize_t)n;
}

int RestMemoryRequest::write(void *ctx, const void *data, size_t len) {
  ((RestMemoryRequest *)ctx)->wire_.append((const char *)data, len);
  return 0;
}

/* Reads the records written since the last look. */
void RestMemoryRequest::collect() {
  FastcgiReplyReader reader;
  fastcgi_reply_init(&reader, 1);
  // Each call parses wire_ from its first record with a fresh reader, so the old text must go or
  // it would appear twice.
  out_text_.clear();
  const char *p = wire_.data();
  size_t left = wire_.size();
  while (left) {
    FastcgiReplyEvent ev;
    size_t used = 0;
    int e = fastcgi_reply_next(&reader, p, left, &used, &ev);
    p += used;
    left -= used;
    if (e == FASTCGI_REPLY_STDOUT) out_text_.append(ev.data, ev.len);
    if (e == FASTCGI_REPLY_ERROR) break;
  }
}

const std::string &RestMemoryRequest::out() {
  // Bytes still in out_buf_ are not in wire_ yet, so the flush has to precede collect().
  fastcgi_flush(&out_);
  collect();
  return out_text_;
}

// Counts against the real body size, not the announced CONTENT_LENGTH.
size_t RestMemoryRequest::unread() const { return body_len_ - req_.fcgi_req.body_taken; }

RestResult rest_memory_request(const char *const *env, const void *body, size_t body_len, std::string *out,
                               size_t in_chunk, RedisIo *store) {
  RestMemoryRequest m(env, body, body_len, in_chunk, store);
  RestResult result = rest_handle_request(m.req());
  if (out) {
    *out = m.out();
    /* What a peer would see of a reply cut short: its bytes, then no end. */
    if (result == REST_CUT_SHORT) *out += "\n[reply cut short]";
  }
  return result;
}
