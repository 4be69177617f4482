/* Read with a time limit, for the relay mode of the FastCGI front end.
 * Failures: a negative errno value in place of the count (OS_READ_TIMEOUT
 * among them). */
#ifndef VUMOQ_PLATFORM_OS_READ_H
#define VUMOQ_PLATFORM_OS_READ_H

#include <stddef.h>

/* Reads up to `size` bytes from `fd`, waiting at most `timeout_ms`.
 * Returns the bytes read, 0 at end of input, OS_READ_TIMEOUT, or another
 * negative value (-errno) on error. */
enum { OS_READ_TIMEOUT = -110 /* -ETIMEDOUT */ };
int os_read_with_timeout(int fd, char *buf, size_t size, int timeout_ms);

#endif
