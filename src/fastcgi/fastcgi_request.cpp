/* A FastCGI request: management answers, the body as a stream, the reply's records. */
#include "fastcgi/fastcgi_request.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "base/log.h"

namespace {

/* The connection ended, failed or spoke garbage. */
const int EV_GONE = -1;

// The first failed write sets broken, and from then on every send returns false without calling
// the transport. Callers may therefore ignore the result: next_event sees the flag before it reads
// again.
bool send_all(FastcgiRequest *r, const void *data, size_t len) {
  if (r->broken) return false;
  if (r->io.write(r->io.ctx, data, len) == 0) return true;
  r->broken = true;
  return false;
}

bool send_end(FastcgiRequest *r, unsigned id, int protocol_status) {
  unsigned char rec[2 * FASTCGI_HEADER_LEN];
  fastcgi_end_request(rec, id, 0, protocol_status);
  return send_all(r, rec, sizeof rec);
}

/* Management records, and a begin record for a second request, are
 * answered where they come: true when `ev` was one of them. */
bool answered(FastcgiRequest *r, const FastcgiEvent *ev) {
  switch (ev->type) {
    case FASTCGI_EV_GET_VALUES: {
      unsigned char rec[FASTCGI_VALUES_RESULT_MAX];
      send_all(r, rec, fastcgi_values_result(rec, ev->asked));
      return true;
    }
    case FASTCGI_EV_UNKNOWN: {
      // The body is eight bytes of which only the first, the record type, is set, so the array is
      // zeroed to keep the others from carrying stack contents. Id 0 marks a management record.
      unsigned char rec[2 * FASTCGI_HEADER_LEN] = {0};
      fastcgi_header(rec, FASTCGI_UNKNOWN_TYPE, 0, 8, 0);
      rec[FASTCGI_HEADER_LEN] = (unsigned char)ev->record_type;
      send_all(r, rec, sizeof rec);
      return true;
    }
    case FASTCGI_EV_CANT_MPX:
      send_end(r, ev->id, FASTCGI_CANT_MPX_CONN);
      return true;
    default:
      return false;
  }
}

void log_protocol_error(const FastcgiRequest *r, int error) {
  if (error == FASTCGI_ERR_PARAMS_BOUND)
    log_warning("FastCGI: a request declared parameters of more than %zu bytes; connection dropped\n",
                r->reader.params_bound);
  else
    log_warning("FastCGI: %s; connection dropped\n", fastcgi_error_text(error));
}

/* The next event of the connection, reading its bytes as needed. Body
 * bytes point into the input buffer: the caller takes them all before it
 * asks again. */
int next_event(FastcgiRequest *r, FastcgiEvent *ev) {
  for (;;) {
    if (r->broken) return EV_GONE;
    // The buffer is refilled only once the reader has taken all of it, because a read overwrites
    // it from the start. Records left behind one request stay here for the next accept.
    if (r->raw_pos == r->raw_len) {
      if (r->input_ended) return EV_GONE;
      ssize_t n = r->io.read(r->io.ctx, r->raw, r->raw_cap);
      if (n <= 0) {
        if (n == 0)
          r->input_ended = true;
        else
          r->broken = true;
        return EV_GONE;
      }
      r->raw_pos = 0;
      r->raw_len = (size_t)n;
    }
    size_t used = 0;
    int e = fastcgi_reader_next(&r->reader, r->raw + r->raw_pos, r->raw_len - r->raw_pos, &used, ev);
    // The position moves on before the event is looked at, so a record that is answered here or
    // needs more bytes is not parsed twice.
    r->raw_pos += used;
    if (e == FASTCGI_EV_MORE || answered(r, ev)) continue;
    if (e == FASTCGI_EV_ERROR) {
      log_protocol_error(r, ev->error);
      r->broken = true;
      return EV_GONE;
    }
    return e;
  }
}

/* Ends the request under way with END_REQUEST alone; true when the
 * connection goes on. */
bool end_alone(FastcgiRequest *r, int protocol_status) {
  send_end(r, r->id, protocol_status);
  fastcgi_reader_end_request(&r->reader);
  return (r->flags & FASTCGI_KEEP_CONN) && !r->broken && !r->input_ended;
}

void stream_reset(FastcgiStream *s) {
  if (!s) return;
  s->len = 0;
  s->used = false;
}

/* The content held, as one record. */
bool stream_send(FastcgiStream *s) {
  FastcgiRequest *r = s->req;
  // An empty record would tell the peer that the stream has ended, so nothing is sent when nothing
  // is held.
  if (s->len == 0) return !r->broken;
  fastcgi_header(s->buf, s->type, r->id, s->len, 0);
  size_t n = FASTCGI_HEADER_LEN + s->len;
  // The length is cleared before the write: content whose sending fails is dropped, not kept for
  // another try.
  s->len = 0;
  return send_all(r, s->buf, n);
}

/* The stream's last content and its empty closing record in one write;
 * with `end`, END_REQUEST as well. */
void stream_close(FastcgiStream *s, bool end) {
  FastcgiRequest *r = s->req;
  unsigned char *content = s->buf + FASTCGI_HEADER_LEN;
  // The closing records are built directly behind the content, in the room FASTCGI_STREAM_EXTRA
  // reserves. With 8-byte headers, 100 bytes of content and `end` set, the tail starts at offset
  // 108 and the single write is 8 + 100 + 24 = 132 bytes.
  unsigned char *tail = content + s->len;
  fastcgi_header(tail, s->type, r->id, 0, 0);
  size_t tail_len = FASTCGI_HEADER_LEN;
  if (end) {
    fastcgi_end_request(tail + FASTCGI_HEADER_LEN, r->id, 0, FASTCGI_REQUEST_COMPLETE);
    tail_len += 2 * FASTCGI_HEADER_LEN;
  }
  if (s->len) {
    fastcgi_header(s->buf, s->type, r->id, s->len, 0);
    send_all(r, s->buf, FASTCGI_HEADER_LEN + s->len + tail_len);
  } else {
    send_all(r, tail, tail_len);
  }
  stream_reset(s);
}

}  // namespace

void fastcgi_request_init(FastcgiRequest *r, FastcgiTransport io, char *raw, size_t raw_cap, size_t params_bound) {
  // This leaves out and err null; the code that resets or closes the streams allows for that.
  memset(r, 0, sizeof *r);
  r->io = io;
  r->raw = raw;
  r->raw_cap = raw_cap;
  r->unget = -1;
  fastcgi_reader_init(&r->reader, params_bound);
}

void fastcgi_request_free(FastcgiRequest *r) { fastcgi_reader_free(&r->reader); }

void fastcgi_request_connect(FastcgiRequest *r) {
  FastcgiReader kept = r->reader;
  fastcgi_reader_init(&r->reader, kept.params_bound);
  r->reader.store = kept.store;
  r->reader.store_cap = kept.store_cap;
  r->reader.envp = kept.envp;
  r->reader.envp_cap = kept.envp_cap;
  r->raw_pos = r->raw_len = 0;
  r->broken = false;
  r->aborted = false;
  r->input_ended = false;
  r->envp = nullptr;
  r->id = 0;
  r->flags = 0;
}

void fastcgi_stream_init(FastcgiStream *s, FastcgiRequest *r, int type, unsigned char *buf, size_t size) {
  s->req = r;
  s->buf = buf;
  // `size` must be greater than FASTCGI_STREAM_EXTRA: the subtraction is unsigned and would wrap,
  // and with a capacity of 0 fastcgi_write would loop without progress. With 8-byte headers, 4128
  // bytes give a capacity of 4096.
  s->cap = size - FASTCGI_STREAM_EXTRA;
  if (s->cap > FASTCGI_CONTENT_MAX) s->cap = FASTCGI_CONTENT_MAX;
  s->len = 0;
  s->type = type;
  s->used = false;
}

int fastcgi_request_accept(FastcgiRequest *r) {
  r->envp = nullptr;
  FastcgiEvent ev;
  for (;;) {
    switch (next_event(r, &ev)) {
      case EV_GONE:
        return FASTCGI_CONN_END;
      case FASTCGI_EV_BEGIN:
        r->id = ev.id;
        r->role = ev.role;
        r->flags = ev.flags;
        if (ev.role != FASTCGI_RESPONDER && !end_alone(r, FASTCGI_UNKNOWN_ROLE)) return FASTCGI_CONN_END;
        break;
      case FASTCGI_EV_ABORT:
        if (!end_alone(r, FASTCGI_REQUEST_COMPLETE)) return FASTCGI_CONN_END;
        break;
      case FASTCGI_EV_PARAMS_END:
        r->envp = fastcgi_reader_params(&r->reader);
        r->body = nullptr;
        r->body_len = 0;
        r->body_taken = 0;
        r->unget = -1;
        r->body_ended = false;
        r->aborted = false;
        stream_reset(r->out);
        stream_reset(r->err);
        return FASTCGI_ACCEPTED;
      default:
        break; /* each parameter: the list is taken whole at the end */
    }
  }
}

bool fastcgi_request_finish(FastcgiRequest *r) {
  if (!r->body_ended && !r->broken) {
    /* What the web server still sends of the request is read first: the
     * close then never finds unread bytes, which would make the kernel
     * reset the connection under the reply. */
    FastcgiEvent ev;
    for (;;) {
      int e = next_event(r, &ev);
      if (e == EV_GONE || e == FASTCGI_EV_STDIN_END || e == FASTCGI_EV_ABORT) break;
    }
  }
  // Draining may have refilled the input buffer under the old body pointer, so later reads must
  // find nothing left.
  r->body_len = 0;
  r->body_ended = true;
  if (!r->broken) {
    // STDERR is closed first because END_REQUEST travels with the end of STDOUT and must be the
    // last record of the request.
    if (r->err && r->err->used) stream_close(r->err, false);
    if (r->out)
      stream_close(r->out, true);
    else
      send_end(r, r->id, FASTCGI_REQUEST_COMPLETE);
  }
  fastcgi_reader_end_request(&r->reader);
  r->envp = nullptr;
  return (r->flags & FASTCGI_KEEP_CONN) && !r->broken && !r->input_ended;
}

void fastcgi_request_cut(FastcgiRequest *r) {
  // Only content goes out, with no closing record, so the peer can't take the reply for complete.
  // Setting broken afterwards stops further I/O.
  if (r->out) stream_send(r->out);
  fastcgi_reader_end_request(&r->reader);
  r->envp = nullptr;
  r->broken = true;
}

bool fastcgi_request_gone(FastcgiRequest *r) {
  /* Until the reply's end a web server sends nothing of the request but
   * the rest of its body and, when its client has gone, the abort. */
  while (!r->broken && !r->aborted && !r->input_ended && !r->body_len &&
         (r->raw_pos < r->raw_len || (r->input_waiting && r->input_waiting(r->io.ctx)))) {
    FastcgiEvent ev;
    switch (next_event(r, &ev)) {
      case FASTCGI_EV_STDIN:
        r->body = ev.data;
        r->body_len = ev.len;
        break;
      case FASTCGI_EV_STDIN_END:
        r->body_ended = true;
        break;
      case FASTCGI_EV_ABORT:
        r->body_ended = true;
        r->aborted = true;
        break;
      default:
        break;
    }
  }
  return r->broken || r->aborted;
}

int fastcgi_read(FastcgiRequest *r, char *buf, int n) {
  int got = 0;
  if (n > 0 && r->unget >= 0) {
    buf[got++] = (char)r->unget;
    r->unget = -1;
    r->body_taken++;
  }
  while (got < n) {
    // Held bytes are used up before next_event is called again, since they lie in the input buffer
    // it may overwrite.
    if (r->body_len) {
      size_t k = (size_t)(n - got) < r->body_len ? (size_t)(n - got) : r->body_len;
      memcpy(buf + got, r->body, k);
      r->body += k;
      r->body_len -= k;
      r->body_taken += k;
      got += (int)k;
      continue;
    }
    if (r->body_ended) break;
    FastcgiEvent ev;
    int e = next_event(r, &ev);
    if (e == FASTCGI_EV_STDIN) {
      r->body = ev.data;
      r->body_len = ev.len;
    } else if (e == EV_GONE || e == FASTCGI_EV_STDIN_END || e == FASTCGI_EV_ABORT) {
      r->body_ended = true;
    }
  }
  return got;
}

int fastcgi_getc(FastcgiRequest *r) {
  char c;
  // The cast keeps a body byte 0xff as 255, distinct from the -1 that means the end.
  return fastcgi_read(r, &c, 1) == 1 ? (unsigned char)c : -1;
}

void fastcgi_ungetc(FastcgiRequest *r, int c) {
  // The -1 of fastcgi_getc may be passed back without effect, and a second byte is ignored while
  // one is waiting. Call this only after a read, as body_taken is unsigned and goes down by one.
  if (c < 0 || r->unget >= 0) return;
  r->unget = c & 0xff;
  r->body_taken--;
}

int fastcgi_write(FastcgiStream *s, const void *data, size_t len) {
  const char *p = (const char *)data;
  if (len) s->used = true;
  while (len) {
    if (s->req->broken) return -1;
    // A full buffer is sent only when more bytes follow, so the last part can leave together with
    // the closing records. With a capacity of 4096, writing 10000 bytes to an empty stream sends
    // two records and holds 1808 bytes.
    if (s->len == s->cap && !stream_send(s)) return -1;
    size_t k = s->cap - s->len < len ? s->cap - s->len : len;
    memcpy(s->buf + FASTCGI_HEADER_LEN + s->len, p, k);
    s->len += k;
    p += k;
    len -= k;
  }
  return s->req->broken ? -1 : 0;
}

int fastcgi_putc(FastcgiStream *s, int c) {
  char b = (char)c;
  return fastcgi_write(s, &b, 1);
}

int fastcgi_printf(FastcgiStream *s, const char *fmt, ...) {
  if (s->req->broken) return -1;
  va_list ap, again;
  va_start(ap, fmt);
  // The first vsnprintf uses up `ap`; the copy serves the second formatting when the text did not
  // fit.
  va_copy(again, ap);
  /* The buffer has room for a terminator behind the content. */
  char *at = (char *)s->buf + FASTCGI_HEADER_LEN + s->len;
  size_t room = s->cap - s->len;
  // The result is the full length of the text even when it was cut. With a capacity of 4096 and
  // 4000 bytes held, up to 96 bytes fit as they are, 97 to 4096 need the buffer sent first, and
  // longer text goes through malloc.
  int n = vsnprintf(at, room + 1, fmt, ap);
  va_end(ap);
  int rc = 0;
  if (n < 0) {
    rc = -1;
  } else if ((size_t)n <= room) {
    s->len += (size_t)n;
    s->used = true;
  } else if ((size_t)n <= s->cap) {
    // The cut first attempt lies beyond s->len, so it is not sent; the text is formatted again at
    // the start of the emptied buffer.
    if (stream_send(s)) {
      vsnprintf((char *)s->buf + FASTCGI_HEADER_LEN, s->cap + 1, fmt, again);
      s->len = (size_t)n;
      s->used = true;
    } else {
      rc = -1;
    }
  } else {
    /* Longer than a record: formatted apart (the echo page's parameters). */
    char *text = (char *)malloc((size_t)n + 1);
    if (text) {
      vsnprintf(text, (size_t)n + 1, fmt, again);
      rc = fastcgi_write(s, text, (size_t)n);
      free(text);
    } else {
      rc = -1;
    }
  }
  va_end(again);
  return rc;
}

int fastcgi_flush(FastcgiStream *s) { return stream_send(s) ? 0 : -1; }
