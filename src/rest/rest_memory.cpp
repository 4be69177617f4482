/* In-memory requests: FastCGI streams over memory buffers, for unit tests and fuzzing. */
#include "rest/rest_memory.h"

#include <fastcgi.h>
#include <string.h>

RestMemoryRequest::RestMemoryRequest(const char *const *env, const void *body, size_t body_len, size_t in_chunk)
    : body_(body_len + 1), body_len_(body_len), in_chunk_(in_chunk ? in_chunk : body_len) {
  size_t n = 0;
  while (env && env[n]) n++;
  /* All texts first, pointers after: a string's storage moves with it
   * while the vector grows. */
  env_texts_.reserve(n);
  for (size_t i = 0; i < n; i++) env_texts_.emplace_back(env[i]);
  for (std::string &s : env_texts_) envp_.push_back(&s[0]);
  envp_.push_back(nullptr);

  if (body_len) memcpy(body_.data(), body, body_len);

  /* Nothing is delivered before the first read, as on a connection: the
   * first FCGX_GetChar or FCGX_GetStr calls the fill procedure. */
  memset(&in_, 0, sizeof in_);
  in_.rdNext = in_.wrNext = in_.stop = in_.stopUnget = body_.data();
  in_.isReader = 1;
  in_.fillBuffProc = fill;
  in_.emptyBuffProc = empty;
  in_.data = this;

  sink_init(&out_);
  sink_init(&err_);

  memset(&req_, 0, sizeof req_);
  req_.fcgi_req.requestId = 1;
  req_.fcgi_req.role = FCGI_RESPONDER;
  req_.fcgi_req.in = &in_;
  req_.fcgi_req.out = &out_.stream;
  req_.fcgi_req.err = &err_.stream;
  req_.fcgi_req.envp = envp_.data();
  req_.fcgi_req.ipcFd = -1;
}

void RestMemoryRequest::sink_init(Sink *sink) {
  FCGX_Stream *s = &sink->stream;
  memset(s, 0, sizeof *s);
  s->wrNext = sink->buf;
  s->stop = s->rdNext = sink->buf + sizeof sink->buf;
  s->isReader = 0;
  s->fillBuffProc = fill;
  s->emptyBuffProc = empty;
  s->data = sink;
}

/* The kit calls this when the delivered part is used up. Like the kit's
 * own reader it closes the stream at the end of the body; it must never
 * come back with nothing delivered and the stream still open. */
void RestMemoryRequest::fill(FCGX_Stream *s) {
  RestMemoryRequest *m = (RestMemoryRequest *)s->data;
  unsigned char *end = m->body_.data() + m->body_len_;
  if (!s->isReader || s->stop >= end) {
    s->isClosed = 1;
    return;
  }
  s->rdNext = s->stop;
  size_t left = (size_t)(end - s->stop);
  s->stop += left < m->in_chunk_ ? left : m->in_chunk_;
  s->wrNext = s->stop;
}

void RestMemoryRequest::empty(FCGX_Stream *s, int) {
  if (s->isReader) return;
  Sink *sink = (Sink *)s->data;
  sink->collected.append((const char *)sink->buf, (size_t)(s->wrNext - sink->buf));
  s->wrNext = sink->buf;
}

const std::string &RestMemoryRequest::out() {
  FCGX_FFlush(&out_.stream);
  return out_.collected;
}

const std::string &RestMemoryRequest::err() {
  FCGX_FFlush(&err_.stream);
  return err_.collected;
}

size_t RestMemoryRequest::unread() const {
  if (in_.isClosed) return 0;
  return (size_t)((body_.data() + body_len_) - in_.rdNext);
}

RestResult rest_memory_request(const char *const *env, const void *body, size_t body_len, std::string *out,
                               size_t in_chunk) {
  RestMemoryRequest m(env, body, body_len, in_chunk);
  RestResult result = rest_handle_request(m.req());
  if (out) {
    *out = m.out();
    /* What a peer would see of a reply cut short: its bytes, then no end. */
    if (m.req()->cut_short) *out += "\n[reply cut short]";
  }
  return result;
}
