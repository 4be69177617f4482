/* Read with a time limit, for the relay mode of the FastCGI front end. */
#ifndef VUMOQ_PLATFORM_OS_READ_H
#define VUMOQ_PLATFORM_OS_READ_H

#include <stddef.h>

/* Reads up to `size` bytes from `fd`, waiting at most `timeout_ms`.
 * Returns the bytes read, 0 at end of input, -110 on timeout, or another
 * negative value (-errno) on error. */
int os_read_with_timeout(int fd, char *buf, size_t size, int timeout_ms);

#endif
