/* Writes of a whole buffer to a descriptor, for the CGI relay's output.
 * Failures: false, with errno from the write that failed. */
#ifndef VUMOQ_PLATFORM_OS_WRITE_H
#define VUMOQ_PLATFORM_OS_WRITE_H

#include <stddef.h>

/* Writes all `len` bytes of `data` to `fd`, going on after interruptions
 * and partial writes. */
bool os_write_all(int fd, const void *data, size_t len);

#endif
