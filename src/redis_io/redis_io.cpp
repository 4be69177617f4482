/* Store client: one blocking Redis connection, typed commands and reply inspection. */
#include "redis_io/redis_io.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "base/conv.h"
#include "base/log.h"
#include "base/vq_assert.h"
#include "redis_io/redis_compat.h"
#include "redis_io/redis_reply_arena.h"
#include "redis_io/redis_read.h"

/* Receives the decimal text of an integer element; the longest 64-bit value
 * with its sign takes 20 characters. */
static char item_int_buf[22];

RedisIo *redis_io_create(const char *host, int port, const char *unixsock, int timeout) {
  VQ_ASSERT(unixsock != ((void *)0) || (host != ((void *)0) && port > 0 && port <= 65535));
  VQ_ASSERT(timeout > 0);
  RedisIo *r = (RedisIo *)calloc(1, sizeof *r);
  if (!r) {
    log_error("io_create: Error allocating rio\n");
    return nullptr;
  }
  r->port = port;
  r->addr = port > 0 ? host : unixsock;
  /* hiredis refuses to connect with a timeout whose milliseconds would
   * not fit a long: above (LONG_MAX - 999) / 1000 seconds, 24.8 days where
   * a long has 32 bits (hiredis 1.x on the router). A longer one waits
   * that long. */
  const long max_sec = (LONG_MAX - 999) / 1000;
  r->tv.tv_sec = timeout / 1000 > max_sec ? max_sec : timeout / 1000;
  r->tv.tv_usec = (timeout % 1000) * 1000;
  r->sort_ro = -1;
  return r;
}

/* Whether the server offers SORT_RO, asked once per connection, as soon
 * as it is made: COMMAND INFO answers an unknown command with a nil
 * element, a server older than COMMAND itself with an "unknown command"
 * error, and any answer but one naming the command counts as no. An
 * error of another kind (NOAUTH while logins are refused, LOADING, BUSY)
 * or no answer (a cut connection) leaves the question open, to be asked at
 * the next request's first command: taken as no, it would send plain SORT
 * on that connection for good, which a full or read-only store refuses. */
static void redis_io_detect_sort_ro(RedisIo *rio) {
  rio->sort_ro = -1;
  redisContext *c = rio->ctx;
  void *answer = nullptr;
  if (redisAppendCommand(c, "COMMAND INFO SORT_RO") != REDIS_OK || redis_io_get_reply(c, &answer) != REDIS_OK ||
      !answer)
    return;
  const redisReply *r = (const redisReply *)answer;
  if (r->type != REDIS_REPLY_ERROR)
    rio->sort_ro = r->type == REDIS_REPLY_ARRAY && r->elements == 1 && r->element[0]->type == REDIS_REPLY_ARRAY;
  else if (strncasecmp(r->str, "ERR unknown command", 19) == 0 || strncasecmp(r->str, "ERR unknown subcommand", 22) == 0)
    rio->sort_ro = 0;
  freeReplyObject(answer);
}

/* A new connection to the store, made ready for use; NULL, or a context
 * with its error, when none could be made. */
static redisContext *redis_io_open(const RedisIo *rio) {
  redisContext *c = rio->port > 0 ? redisConnectWithTimeout(rio->addr, rio->port, rio->tv)
                                  : redisConnectUnixWithTimeout(rio->addr, rio->tv);
  if (!c || redis_compat_error(c)) return c;
  /* Children started by the daemon must not inherit the store connection. */
  const int fd = redis_compat_fd(c);
  if (fd >= 0) fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
  redis_compat_prepare(c);
  /* Every wait for an answer is bounded too: a stopped or stalled store
   * must not hold the request, and with it every other one. The library
   * keeps the error of a wait that timed out, and the next request
   * reconnects. */
  redisSetTimeout(c, rio->tv);
  return c;
}

int redis_io_connect(RedisIo *rio) {
  VQ_ASSERT(rio != ((void *)0));
  log_verbose("Connecting to Redis server %s:%d\n", rio->addr, rio->port);
  rio->ctx = redis_io_open(rio);
  if (!rio->ctx) {
    log_error("io_connect: Could not allocate redis context.\n");
    return REDIS_IO_NO_ANSWER;
  }
  if (redis_compat_error(rio->ctx)) {
    log_error("io_connect: Error: %s\n", redis_compat_error_text(rio->ctx));
    redisFree(rio->ctx);
    rio->ctx = nullptr;
    return REDIS_IO_WRONG_TYPE;
  }
  redis_io_detect_sort_ro(rio);
  return 0;
}

int redis_io_disconnect(RedisIo *rio) {
  VQ_ASSERT(rio != ((void *)0));
  if (rio->ctx) {
    redisFree(rio->ctx);
    rio->ctx = nullptr;
  }
  if (rio->list_ctx) {
    redisFree(rio->list_ctx);
    rio->list_ctx = nullptr;
  }
  /* Commands not handed over yet were meant for that connection. */
  rio->pending_len = 0;
  return 0;
}

void redis_io_destroy(RedisIo *rio) {
  if (!rio) return;
  if (rio->list_ctx) redisFree(rio->list_ctx);
  if (rio->last_reply) freeReplyObject(rio->last_reply);
  free(rio->pending);
  free(rio);
}

void redis_io_new_request(RedisIo *rio) {
  rio->link_checked = 0;
  rio->failed = REDIS_IO_FINE;
}

/* A connection is broken when hiredis has recorded an error on it, or when
 * the idle socket is readable: between requests nothing is outstanding, so
 * that can only be the server's close (a store restart) or an error. */
static bool redis_io_ctx_broken(const redisContext *c) {
  if (!c || redis_compat_error(c)) return true;
  struct pollfd p = {redis_compat_fd(c), POLLIN, 0};
  return poll(&p, 1, 0) != 0;
}

static bool redis_io_link_broken(const RedisIo *rio) { return redis_io_ctx_broken(rio->ctx); }

/* The listings' connection: made on first use, and again once it broke
 * (without a line of its own: the first connection reports the store's
 * restarts). Nothing is outstanding on it between listings. *fresh tells
 * that it was made just now; *cause gets why none could be made. */
static redisContext **redis_io_list_link(RedisIo *rio, bool *fresh, const char **cause) {
  static char why[128];
  *fresh = false;
  *cause = nullptr;
  if (rio->list_ctx && redis_io_ctx_broken(rio->list_ctx)) {
    redisFree(rio->list_ctx);
    rio->list_ctx = nullptr;
  }
  if (!rio->list_ctx) {
    redisContext *c = redis_io_open(rio);
    if (!c) {
      *cause = "no memory for a connection";
    } else if (redis_compat_error(c)) {
      snprintf(why, sizeof why, "%s", redis_compat_error_text(c));
      *cause = why;
      redisFree(c);
      c = nullptr;
    } else {
      redis_text_list_attach(c);
      *fresh = true;
    }
    rio->list_ctx = c;
  }
  return &rio->list_ctx;
}

redisContext *redis_io_link(RedisIo *rio) {
  if (!rio->link_checked) {
    rio->link_checked = 1;
    if (redis_io_link_broken(rio)) {
      log_notice("Reconnecting to Redis server %s:%d\n", rio->addr, rio->port);
      redis_io_disconnect(rio);
      redis_io_connect(rio);
    } else if (rio->sort_ro < 0 && rio->answered == rio->queued && !rio->pending_len) {
      redis_io_detect_sort_ro(rio);
    }
  }
  return rio->ctx;
}

const char *redis_io_send_format(const RedisIo *rio, const char *cmd, char *buf, size_t size) {
  if (rio->sort_ro != 1 || strncmp(cmd, "SORT ", 5) != 0) return cmd;
  /* SORT without STORE only reads, but the store counts it as a write.
   * Hundreds per listing: copied, not formatted. */
  const size_t rest = strlen(cmd + 4);
  if (7 + rest >= size) return cmd;
  memcpy(buf, "SORT_RO", 7);
  memcpy(buf + 7, cmd + 4, rest + 1);
  return buf;
}

/* redis_io_screen; with `owned` false the answer is held elsewhere (an
 * arena) and nothing of it is released. */
static redisReply *redis_io_screen_answer(RedisIo *rio, redisReply *r, const char *cmd, bool owned) {
  if (!r) {
    redis_io_fail(rio, REDIS_IO_LOST);
    return nullptr;
  }
  if (r->type != REDIS_REPLY_ERROR) return r;
  if (strncmp(r->str, "WRONGTYPE", 9) == 0) {
    /* Read as the key's absence: the library frees no text of a nil. */
    if (owned) free(r->str);
    r->str = nullptr;
    r->len = 0;
    r->type = REDIS_REPLY_NIL;
    return r;
  }
  if (cmd) log_error("%s returned error: %s\n", cmd, r->str);
  if (owned) freeReplyObject(r);
  redis_io_fail(rio, REDIS_IO_ERROR_ANSWER);
  return nullptr;
}

redisReply *redis_io_screen(RedisIo *rio, redisReply *r, const char *cmd) {
  return redis_io_screen_answer(rio, r, cmd, true);
}

redisReply *redis_io_screen_held(RedisIo *rio, redisReply *r, const char *cmd) {
  return redis_io_screen_answer(rio, r, cmd, false);
}

/* The connection for the next command of the request: NULL once the
 * request saw a failure, or when there is none (a failure). */
static redisContext *redis_io_next(RedisIo *rio) {
  /* An answer owed to a pipeline would be taken for this command's. */
  VQ_ASSERT(rio->answered == rio->queued);
  if (redis_io_failed(rio)) return nullptr;
  redisContext *ctx = redis_io_link(rio);
  if (!ctx) redis_io_fail(rio, REDIS_IO_LOST);
  return ctx;
}

/* One round trip; NULL when no answer came (no context, an I/O error or a
 * timeout, which hiredis keeps in the context from then on), when the
 * store answered with an error, or once the request saw either. */
static redisReply *redis_io_send(RedisIo *rio, const char *cmd, va_list ap) {
  redisContext *ctx = redis_io_next(rio);
  if (!ctx) return nullptr;
  char buf[256];
  /* Read as the pipelines read, so that every answer's lengths are
   * checked before the client library parses them. */
  void *r = nullptr;
  if (redisvAppendCommand(ctx, redis_io_send_format(rio, cmd, buf, sizeof buf), ap) != REDIS_OK ||
      redis_io_get_reply(ctx, &r) != REDIS_OK)
    r = nullptr;
  return redis_io_screen(rio, (redisReply *)r, cmd);
}

int redis_io_vcmd_texts(RedisIo *rio, RedisTextList *list, const char *cmd, va_list ap) {
  VQ_ASSERT(rio != ((void *)0) && list != ((void *)0) && cmd != ((void *)0));
  log_debug("%s\n", cmd);
  list->clear();
  if (!redis_io_next(rio)) return REDIS_IO_NO_ANSWER;
  const char *cause = nullptr;
  bool fresh = false;
  redisContext **link = redis_io_list_link(rio, &fresh, &cause);
  char buf[256], why[128];
  const char *format = redis_io_send_format(rio, cmd, buf, sizeof buf);
  redisReply *r = nullptr;
  if (*link) {
    va_list again;
    va_copy(again, ap);
    if (redisvAppendCommand(*link, format, again) == REDIS_OK && list->begin(link, &rio->failed) == REDIS_OK)
      r = list->reply();
    va_end(again);
    /* A store at its client limit takes the connection, answers its first
     * command with an error and closes it; a link that serves one
     * connection at a time closes or resets it unanswered. Neither is the
     * command's failure. */
    if (fresh && (!r || (r->type == REDIS_REPLY_ERROR && strstr(r->str, "max number of clients reached")))) {
      snprintf(why, sizeof why, "%s", r ? r->str : list->lost());
      cause = why;
      r = nullptr;
      list->clear();
      if (rio->list_ctx) {
        redisFree(rio->list_ctx);
        rio->list_ctx = nullptr;
      }
      rio->failed = REDIS_IO_FINE;
    } else {
      rio->list_down = 0;
    }
  }
  if (cause) {
    /* One connection serves, as it did before listings had their own: the
     * answer is read to its end before any other command goes out. */
    if (!rio->list_down) log_warning("Listings read over the one store connection: no second one (%s)\n", cause);
    rio->list_down = 1;
    link = &rio->ctx;
    if (redisvAppendCommand(*link, format, ap) == REDIS_OK && list->read_whole(link, &rio->failed) == REDIS_OK &&
        !redis_io_failed(rio))
      r = list->reply();
  }
  if (redis_io_screen_held(rio, r, cmd)) return REDIS_IO_OK;
  list->clear();
  return REDIS_IO_NO_ANSWER;
}

int redis_io_vcmd(RedisIo *rio, redisReply **reply, const char *cmd, va_list ap) {
  VQ_ASSERT(rio != ((void *)0) && cmd != ((void *)0));
  log_debug("%s\n", cmd);
  redisReply *r = redis_io_send(rio, cmd, ap);
  if (reply)
    *reply = r;
  else if (r)
    freeReplyObject(r);
  return r ? REDIS_IO_OK : REDIS_IO_NO_ANSWER;
}

int redis_io_cmd(RedisIo *rio, redisReply **reply, const char *cmd, ...) {
  VQ_ASSERT(rio != ((void *)0) && cmd != ((void *)0));
  va_list ap;
  va_start(ap, cmd);
  int rc = redis_io_vcmd(rio, reply, cmd, ap);
  va_end(ap);
  return rc;
}

int redis_io_reply_int(const redisReply *r, int32_t *i, const char *cmd) {
  *i = -1;
  if (!r) return REDIS_IO_NO_ANSWER;
  switch (r->type) {
    case REDIS_REPLY_STRING:
      *i = conv_atoi32(r->str);
      break;
    case REDIS_REPLY_INTEGER:
      *i = (int32_t)(uint32_t)(unsigned long long)r->integer;
      break;
    case REDIS_REPLY_NIL:
      break;
    default:
      if (cmd) {
        log_notice("%s returned unexpected type %d\n", cmd, r->type);
        redis_io_dump_reply(r, 4);
      }
      return REDIS_IO_WRONG_TYPE;
  }
  if (cmd) log_debug("%s = %d\n", cmd, *i);
  return 0;
}

int redis_io_vcmd_int(RedisIo *rio, int32_t *i, const char *cmd, va_list ap) {
  VQ_ASSERT(rio != ((void *)0) && i != ((void *)0) && cmd != ((void *)0));
  redisReply *r = redis_io_send(rio, cmd, ap);
  int rc = redis_io_reply_int(r, i, cmd);
  if (r) freeReplyObject(r);
  return rc;
}

int redis_io_cmd_int(RedisIo *rio, int32_t *i, const char *cmd, ...) {
  VQ_ASSERT(rio != ((void *)0) && i != ((void *)0) && cmd != ((void *)0));
  va_list ap;
  va_start(ap, cmd);
  int rc = redis_io_vcmd_int(rio, i, cmd, ap);
  va_end(ap);
  return rc;
}

int redis_io_reply_str(const redisReply *r, const char **v, const char *cmd) {
  *v = nullptr;
  if (!r) {
    if (cmd) log_notice("%s failed\n", cmd);
    return REDIS_IO_NO_ANSWER;
  }
  switch (r->type) {
    case REDIS_REPLY_STRING:
      *v = r->str;
      if (cmd) log_debug("%s = %s\n", cmd, r->str);
      return 0;
    case REDIS_REPLY_NIL:
      if (cmd) log_debug("%s: no value\n", cmd);
      return 0;
    case REDIS_REPLY_STATUS:
      if (cmd) log_notice("%s returned status: %s\n", cmd, r->str);
      return REDIS_IO_NO_ANSWER;
    default:
      if (cmd) log_error("%s returned unexpected type %d\n", cmd, r->type);
      return REDIS_IO_WRONG_TYPE;
  }
}

int redis_io_vcmd_str(RedisIo *rio, const char **v, const char *cmd, va_list ap) {
  VQ_ASSERT(rio != ((void *)0) && v != ((void *)0) && cmd != ((void *)0));
  *v = nullptr;
  /* The previous answer is released only after the command is built, so its
   * text may still serve as an argument of this one. */
  redisReply *r = redis_io_send(rio, cmd, ap);
  if (r) {
    if (rio->last_reply) freeReplyObject(rio->last_reply);
    rio->last_reply = r;
  }
  return redis_io_reply_str(r, v, cmd);
}

int redis_io_cmd_str(RedisIo *rio, const char **v, const char *cmd, ...) {
  VQ_ASSERT(rio != ((void *)0) && v != ((void *)0) && cmd != ((void *)0));
  va_list ap;
  va_start(ap, cmd);
  int rc = redis_io_vcmd_str(rio, v, cmd, ap);
  va_end(ap);
  return rc;
}

size_t redis_io_array_length(const redisReply *reply) {
  const size_t n = redis_reply_length(reply);
  log_debug("redis_io_array_length returning %zu\n", n);
  return n;
}

int redis_io_get_item(const redisReply *reply, size_t index, const char **v) {
  VQ_ASSERT(v != ((void *)0));
  *v = nullptr;
  if (!reply) return REDIS_IO_NO_ANSWER;
  size_t count = reply->type == REDIS_REPLY_ARRAY ? reply->elements : 1;
  if (index >= count) return REDIS_IO_PAST_END;
  const redisReply *e = reply->type == REDIS_REPLY_ARRAY ? reply->element[index] : reply;
  switch (e->type) {
    case REDIS_REPLY_STRING:
    case REDIS_REPLY_STATUS:
    case REDIS_REPLY_ERROR:
      *v = e->str;
      return 0;
    case REDIS_REPLY_INTEGER:
      snprintf(item_int_buf, sizeof item_int_buf, "%lld", (long long)e->integer);
      *v = item_int_buf;
      return 0;
    default:
      return REDIS_IO_NO_TEXT;
  }
}

int redis_io_reply_free(redisReply *reply) {
  if (reply) freeReplyObject(reply);
  return 0;
}

void redis_io_dump_reply(const redisReply *reply, unsigned indent) {
  if (!reply) return;
  if (indent > 32) indent = 32;
  char sp[33];
  memset(sp, ' ', indent);
  sp[indent] = 0;
  switch (reply->type) {
    case REDIS_REPLY_STRING:
      log_verbose("%s\"%s\"\n", sp, reply->str);
      break;
    case REDIS_REPLY_INTEGER:
      log_verbose("%s%lld\n", sp, (long long)reply->integer);
      break;
    case REDIS_REPLY_NIL:
      log_verbose("%sNIL\n", sp);
      break;
    case REDIS_REPLY_STATUS:
      log_verbose("%sStatus: %s\n", sp, reply->str);
      break;
    case REDIS_REPLY_ERROR:
      log_verbose("%sError: %s\n", sp, reply->str);
      break;
    case REDIS_REPLY_ARRAY:
      log_verbose("%sArray:\n", sp);
      for (size_t i = 0; i < reply->elements; i++) redis_io_dump_reply(reply->element[i], indent + 4);
      break;
    default:
      log_verbose("%sUnknown reply type %d\n", sp, reply->type);
  }
}
