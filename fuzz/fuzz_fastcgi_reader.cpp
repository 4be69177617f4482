/* Fuzz target: arbitrary bytes from a web server, in arbitrary pieces, through the FastCGI record reader
 * and the request built on it. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "fastcgi/fastcgi_record.h"
#include "fastcgi/fastcgi_request.h"

/* Input: one byte that picks the bound on declared parameters (small ones
 * make the bound's paths reachable), one that seeds the pieces, then the
 * bytes. Checked: the events do not depend on how the bytes are cut, and
 * the reader's memory stays within the bound. */

namespace {

struct Run {
  std::string events;
  size_t peak = 0;
};

/* The events as one text; body bytes joined, since their cut follows the pieces. */
Run run(const uint8_t *data, size_t size, size_t bound, uint32_t seed) {
  FastcgiReader r;
  fastcgi_reader_init(&r, bound);
  Run out;
  std::string body;
  size_t at = 0;
  bool failed = false;
  while (at < size && !failed) {
    size_t n = size - at;
    if (seed) {
      seed = seed * 1103515245u + 12345u;
      size_t piece = 1 + (seed >> 16) % 97;
      if (piece < n) n = piece;
    }
    const char *p = (const char *)data + at;
    size_t left = n;
    at += n;
    for (;;) {
      FastcgiEvent ev;
      size_t used = 0;
      int e = fastcgi_reader_next(&r, p, left, &used, &ev);
      if (used > left) __builtin_trap();
      p += used;
      left -= used;
      size_t held = r.store_cap + r.envp_cap * sizeof(char *);
      if (held > out.peak) out.peak = held;
      if (e == FASTCGI_EV_MORE) {
        if (left) __builtin_trap();
        break;
      }
      if (e == FASTCGI_EV_STDIN) {
        body.append(ev.data, ev.len);
        continue;
      }
      if (!body.empty()) out.events += "S" + body + "|", body.clear();
      out.events += std::to_string(e) + ":" + std::to_string(ev.id) + ":" + std::to_string(ev.role) + ":" +
                    std::to_string(ev.flags) + ":" + std::to_string(ev.asked) + ":" + std::to_string(ev.record_type) +
                    ":" + std::to_string(ev.error);
      if (e == FASTCGI_EV_PARAM) out.events += std::string(ev.data, ev.len) + "=" + std::string(ev.value, ev.value_len);
      out.events += "|";
      if (e == FASTCGI_EV_ERROR) failed = true;
      if (e == FASTCGI_EV_STDIN_END || e == FASTCGI_EV_ABORT) fastcgi_reader_end_request(&r);
      if (failed) break;
    }
  }
  if (!body.empty()) out.events += "S" + body + "|";
  fastcgi_reader_free(&r);
  return out;
}

struct Memory {
  const uint8_t *data;
  size_t size, pos;
  uint32_t seed;
};

ssize_t memory_read(void *ctx, char *buf, size_t cap) {
  Memory *m = (Memory *)ctx;
  size_t n = m->size - m->pos;
  m->seed = m->seed * 1103515245u + 12345u;
  size_t piece = 1 + (m->seed >> 16) % 4096;
  if (n > piece) n = piece;
  if (n > cap) n = cap;
  memcpy(buf, m->data + m->pos, n);
  m->pos += n;
  return (ssize_t)n;
}

int memory_write(void *, const void *, size_t) { return 0; }

/* The same bytes as a connection: requests accepted, their bodies read and
 * ended, every answer written into nothing. */
void serve(const uint8_t *data, size_t size, size_t bound, uint32_t seed) {
  Memory m = {data, size, 0, seed};
  static char raw[1024];
  static unsigned char out_buf[FASTCGI_STREAM_EXTRA + 256], err_buf[FASTCGI_STREAM_EXTRA + 64];
  FastcgiRequest r;
  FastcgiStream out, err;
  fastcgi_request_init(&r, {memory_read, memory_write, &m}, raw, sizeof raw, bound);
  fastcgi_stream_init(&out, &r, FASTCGI_STDOUT, out_buf, sizeof out_buf);
  fastcgi_stream_init(&err, &r, FASTCGI_STDERR, err_buf, sizeof err_buf);
  r.out = &out;
  r.err = &err;
  while (fastcgi_request_accept(&r) == FASTCGI_ACCEPTED) {
    char buf[300];
    int got = fastcgi_read(&r, buf, sizeof buf);
    fastcgi_printf(&out, "%d %s\n", got, r.envp[0] ? r.envp[0] : "");
    fastcgi_write(&out, buf, (size_t)got);
    if (!fastcgi_request_finish(&r)) break;
  }
  fastcgi_request_free(&r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  size_t bound = (size_t)64 << (data[0] % 17); /* 64 bytes to the daemon's 4 MiB */
  uint32_t seed = data[1] | 1u;
  data += 2;
  size -= 2;
  Run whole = run(data, size, bound, 0);
  Run cut = run(data, size, bound, seed);
  if (whole.events != cut.events) { fprintf(stderr, "WHOLE %s\nCUT   %s\n", whole.events.c_str(), cut.events.c_str()); __builtin_trap(); }
  /* The store never passes the bound; the list of parameters takes at
   * most a pointer for each 32 bytes declared, and a small start. */
  if (whole.peak > bound + bound / 32 * sizeof(char *) + 64 * sizeof(char *) + 4096) __builtin_trap();
  serve(data, size, bound, seed);
  return 0;
}
