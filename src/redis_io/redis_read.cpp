/* Reading the store's answers in pieces of a few KiB. */
#include "redis_io/redis_read.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

#include "redis_io/redis_compat.h"

// Takes bytes from the socket into the connection's reader, at most 8 KiB a call, and repeats this
// until one whole answer parses.
bool redis_io_read_more(redisContext *c) {
  if (redis_compat_error(c)) return false;
  char buf[REDIS_IO_READ];
  ssize_t n;
  do n = recv(redis_compat_fd(c), buf, sizeof buf, 0);
  while (n < 0 && errno == EINTR);
  if (n == 0) return redis_compat_set_error(c, REDIS_ERR_EOF, "Server closed the connection");
  if (n < 0) return redis_compat_set_error(c, REDIS_ERR_IO, strerror(errno));
  if (redisReaderFeed(redis_compat_reader(c), buf, (size_t)n) != REDIS_OK) return redis_compat_take_reader_error(c);
  return true;
}

int redis_io_get_reply(redisContext *c, void **reply) {
  *reply = nullptr;
  if (redis_compat_error(c)) return REDIS_ERR;
  for (bool written = false;;) {
    // An answer left complete in the reader by an earlier read is returned before any queued
    // command is written.
    if (redisReaderGetReply(redis_compat_reader(c), reply) != REDIS_OK) {
      redis_compat_take_reader_error(c);
      return REDIS_ERR;
    }
    if (*reply) return REDIS_OK;
    // Flushed once per call, before the first blocking read, or the store might never see the
    // command awaited.
    for (int done = 0; !written && !done;)
      if (redisBufferWrite(c, &done) != REDIS_OK) return REDIS_ERR;
    written = true;
    // A 20000-byte answer takes at least three passes.
    if (!redis_io_read_more(c)) return REDIS_ERR;
  }
}
