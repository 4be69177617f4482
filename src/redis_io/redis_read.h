/* Reading the store's answers in pieces of a few KiB, for the pipelines
 * and the listing's second connection. */
#ifndef VUMOQ_REDIS_READ_H
#define VUMOQ_REDIS_READ_H

#include <hiredis/hiredis.h>

/* One read of at most REDIS_IO_READ bytes from `c` into its reader, as the
 * client library's own read but in smaller pieces: its reader doubles its
 * buffer to hold each read, and an answer is taken in as it is parsed.
 * false, with the context's error set, when the connection failed or
 * closed or the answer is not the protocol. */
enum { REDIS_IO_READ = 8192 };
bool redis_io_read_more(redisContext *c);
/* redisGetReply over redis_io_read_more: the commands the library holds
 * are written first, then the next answer is read. */
int redis_io_get_reply(redisContext *c, void **reply);

#endif
