/* Reading the store's answers in pieces of a few KiB, for the pipelines
 * and the listing's second connection.
 * Failures: the client library's: false, with the error in the context, which
 * stays. */
#ifndef VUMOQ_REDIS_READ_H
#define VUMOQ_REDIS_READ_H

#include <hiredis/hiredis.h>

/* One read of at most REDIS_IO_READ bytes from `c` into its reader, as the
 * client library's own read but in smaller pieces: its reader doubles its
 * buffer to hold each read, and an answer is taken in as it is parsed.
 * false, with the context's error set, when the connection failed or
 * closed, the answer is not the protocol or declares a length beyond
 * redis_io_check_lengths' bounds (refused before the reader parses it). */
enum { REDIS_IO_READ = 8192 };
bool redis_io_read_more(redisContext *c);
/* The largest text (512 MiB, the store's own largest value) and the
 * largest count of elements (2^24) that an answer may declare: the client
 * library adds a text's length to its own sizes, which wrap at 32 bits
 * for one near 4 GiB, and the builders allocate a count's element
 * pointers before any element has come. */
enum : long long { REDIS_IO_MAX_TEXT = 512LL * 1024 * 1024, REDIS_IO_MAX_ELEMENTS = 1LL << 24 };
/* Whether the protocol text at `p` (`n` bytes, beginning where an answer
 * or element begins, as the unread part of a reader's buffer does)
 * declares only lengths and counts within those bounds, as far as its
 * heads are in: REDIS_IO_LENGTHS_OK, or REDIS_IO_LENGTHS_TOO_LARGE. Bytes
 * that are not the protocol are left to the reader to refuse. No I/O. */
enum { REDIS_IO_LENGTHS_OK = 0, REDIS_IO_LENGTHS_TOO_LARGE = -1 };
int redis_io_check_lengths(const char *p, size_t n);
/* redisGetReply over redis_io_read_more: the commands the library holds
 * are written first, then the next answer is read. */
int redis_io_get_reply(redisContext *c, void **reply);

#endif
