/* Store client: one blocking Redis connection, typed commands and reply inspection.
 * Failures: sticky in the connection: the first failure of a request is kept
 * with its reason (RedisIoFailure, redis_io_failed) and every later read of
 * the request finds no answer; a call returns 0, or -1 (REDIS_IO_* codes for
 * the readers of an answer). */
#ifndef VUMOQ_REDIS_IO_H
#define VUMOQ_REDIS_IO_H

#include <hiredis/hiredis.h>
#include <stddef.h>
#include <stdarg.h>
#include <stdint.h>
#include <sys/time.h>

#include <memory>

/* Results of the store client's operations. */
enum {
  REDIS_IO_OK = 0,
  REDIS_IO_NO_ANSWER = -1,  /* none came (a failure), or a status where a text was asked for;
                               for the connect: no context */
  REDIS_IO_WRONG_TYPE = -2, /* an answer of a type the reader does not take; for the
                               connect: the connection failed */
  REDIS_IO_PAST_END = -3,   /* an element index past the end of the list */
  REDIS_IO_NO_TEXT = -4,    /* an element that carries no text */
};

/* Why the store failed a request, kept with the failure: every later read
 * of the request finds no answer, whatever the reason. */
enum RedisIoFailure : int {
  REDIS_IO_FINE = 0,         /* no failure */
  REDIS_IO_LOST = 1,         /* no answer: no connection, a broken one, a timeout, or an answer
                                that could not be read or kept */
  REDIS_IO_ERROR_ANSWER = 2, /* an error answer, or an answer that is not the one asked for */
  REDIS_IO_DEADLINE = 3,     /* the request's deadline passed */
};

struct RedisIo {
  int32_t port;        /* TCP port when > 0, else unix socket */
  const char *addr;    /* host or socket path; not owned */
  struct timeval tv;   /* connect timeout */
  redisContext *ctx;   /* NULL when not connected */
  redisReply *last_reply; /* keeps the text handed out by redis_io_cmd_str */
  int link_checked;     /* the connection was checked during this request */
  int failed;           /* the RedisIoFailure of this request, REDIS_IO_FINE for none:
                           read and set through redis_io_failed and redis_io_fail */
  int sort_ro;          /* the server offers SORT_RO: 1 yes, 0 no (asked once per connection),
                           -1 not known yet (not connected, or the question got no
                           clear answer: asked again at the next request) */
  uint32_t queued;      /* commands that pipelines sent on the connection */
  uint32_t answered;    /* of those, the ones whose answers they took in */
  const void *last_sender; /* the pipeline that sent the latest of them */
  redisContext *list_ctx;  /* the connection listings' answers are read from
                              (redis_io_vcmd_texts); NULL when there is none */
  int list_down;        /* the last try to make that connection failed (said once) */
  char *pending;        /* commands that pipelines appended and did not send yet, in the
                           order they were appended (see redis_io_pipeline.h) */
  size_t pending_len, pending_cap;
};

/* New RedisIo (caller destroys), or NULL when memory ran out. */
RedisIo *redis_io_create(const char *host, int port, const char *unixsock, int timeout);
/* REDIS_IO_OK connected; REDIS_IO_NO_ANSWER no context; REDIS_IO_WRONG_TYPE
 * the connection failed (context released). */
int redis_io_connect(RedisIo *rio);
int redis_io_disconnect(RedisIo *rio);
void redis_io_destroy(RedisIo *rio);

/* Whether the store failed the request: once it has, every later read of
 * the request finds no answer. */
static inline bool redis_io_failed(const RedisIo *rio) { return rio->failed != REDIS_IO_FINE; }
/* Why (REDIS_IO_FINE when it did not). */
static inline RedisIoFailure redis_io_failure(const RedisIo *rio) { return (RedisIoFailure)rio->failed; }
/* Fails the request for `why`; the first reason is the one kept. */
static inline void redis_io_fail(RedisIo *rio, RedisIoFailure why) {
  if (rio->failed == REDIS_IO_FINE) rio->failed = why;
}

/* Starts a request: its first command checks the connection first and,
 * when the store closed it or it broke, reconnects once (NOTICE line).
 * Clears `failed`.
 * Pipelined reads start with every answer to come (redis_io_pipeline.h). */
void redis_io_new_request(RedisIo *rio);
/* The connection this request's commands go over, checked as its first
 * command would check it; NULL when there is none. */
redisContext *redis_io_link(RedisIo *rio);

/* Sends one printf-style command. With `reply`, the answer (or NULL) goes
 * there and the caller frees it with redis_io_reply_free; without, it is
 * released. 0 when an answer came, -1 otherwise.
 *
 * A store failure is no answer: none came (no connection, a broken one, no
 * reply within the timeout), or an error answer (LOADING, BUSY, OOM,
 * READONLY, ...), which is logged and never handed out as data. Either sets
 * `failed`, and from then on the request sends nothing more. A WRONGTYPE
 * answer (the key holds another type) is handed out as nil, the answer of a
 * missing key. A "SORT" command goes out as SORT_RO where the server offers
 * it, so that a full or read-only store still answers it. */
int redis_io_cmd(RedisIo *rio, redisReply **reply, const char *cmd, ...)
    __attribute__((format(printf, 3, 4)));
/* As redis_io_vcmd, the answer read into `list` as its texts (a listing's
 * SORT): REDIS_IO_OK with its head there, REDIS_IO_NO_ANSWER with `list`
 * empty. The command goes over a second connection of its own, made on
 * first use and kept, so that the list takes in the answer's elements as
 * the listing reads them, while the listing's other commands go over the
 * first: the memory a listing holds stays bounded whatever the size of
 * the store (redis_reply_arena.h). The first connection is checked first,
 * as for any first command of a request. When the second one cannot be
 * made (refused, no descriptors, the store's client limit), the answer is
 * read whole over the first, at the cost of holding all of it; a WARNING
 * names the cause once until a second connection is made again. A failure
 * of the second one once it answered is a failure of the request. */
class RedisTextList;
int redis_io_vcmd_texts(RedisIo *rio, RedisTextList *list, const char *cmd, va_list ap)
    __attribute__((format(printf, 3, 0)));
/* Integer answer into *i (-1 unless one was read; 32-bit cut). REDIS_IO_OK,
 * REDIS_IO_NO_ANSWER or REDIS_IO_WRONG_TYPE. */
int redis_io_cmd_int(RedisIo *rio, int32_t *i, const char *cmd, ...)
    __attribute__((format(printf, 3, 4)));
/* String answer into *v (NULL for nil). REDIS_IO_OK, REDIS_IO_NO_ANSWER (no
 * answer / status) or REDIS_IO_WRONG_TYPE.
 * *v lives until the next answered redis_io_cmd_str or redis_io_destroy. */
int redis_io_cmd_str(RedisIo *rio, const char **v, const char *cmd, ...)
    __attribute__((format(printf, 3, 4)));
/* The same three with the arguments as a va_list. */
int redis_io_vcmd(RedisIo *rio, redisReply **reply, const char *cmd, va_list ap)
    __attribute__((format(printf, 3, 0)));
int redis_io_vcmd_int(RedisIo *rio, int32_t *i, const char *cmd, va_list ap)
    __attribute__((format(printf, 3, 0)));
int redis_io_vcmd_str(RedisIo *rio, const char **v, const char *cmd, va_list ap)
    __attribute__((format(printf, 3, 0)));

/* How redis_io_cmd_int and redis_io_cmd_str read the answer `r` of `cmd`
 * (NULL: none came): the same result and value, and the same log lines;
 * with `cmd` NULL nothing is logged. `r` is neither released nor kept, so
 * *v points into it. */
int redis_io_reply_int(const redisReply *r, int32_t *i, const char *cmd);
int redis_io_reply_str(const redisReply *r, const char **v, const char *cmd);

size_t redis_io_array_length(const redisReply *reply);
/* REDIS_IO_OK with the element's text in *v; REDIS_IO_NO_ANSWER no reply;
 * REDIS_IO_PAST_END; REDIS_IO_NO_TEXT.
 * An integer's text lives in a shared buffer overwritten by the next one. */
int redis_io_get_item(const redisReply *reply, size_t index, const char **v);
int redis_io_reply_free(redisReply *reply);

/* How an answer `r` that came for `cmd` is taken (see redis_io_cmd): NULL
 * for an error answer (freed here, logged, `failed` set) or for none
 * (`failed` set); a WRONGTYPE answer becomes nil in place. */
redisReply *redis_io_screen(RedisIo *rio, redisReply *r, const char *cmd);
/* The same for an answer held elsewhere (an arena): nothing of it is
 * released. */
redisReply *redis_io_screen_held(RedisIo *rio, redisReply *r, const char *cmd);
/* The format to send for `cmd`: `cmd` itself, or for a "SORT ..." format
 * its SORT_RO form written to `buf` (of `size` bytes) where the server
 * offers that. */
const char *redis_io_send_format(const RedisIo *rio, const char *cmd, char *buf, size_t size);
void redis_io_dump_reply(const redisReply *reply, unsigned indent);

/* redisReply holder for answers kept across a listing. */
struct RedisReplyFree {
  void operator()(redisReply *r) const { redis_io_reply_free(r); }
};
using RedisReplyPtr = std::unique_ptr<redisReply, RedisReplyFree>;

#endif
