/* Writes of a whole buffer, built on write. */
#include "platform/os_write.h"

#include <errno.h>
#include <unistd.h>

bool os_write_all(int fd, const void *data, size_t len) {
  const char *p = (const char *)data;
  while (len) {
    ssize_t n = write(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= (size_t)n;
  }
  return true;
}
