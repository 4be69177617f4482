/* Read with a time limit, built on poll and read. */
#include "platform/os_read.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

int os_read_with_timeout(int fd, char *buf, size_t size, int timeout_ms) {
  struct pollfd p = {fd, POLLIN, 0};
  int rc = poll(&p, 1, timeout_ms);
  if (rc == 0) return OS_READ_TIMEOUT;
  if (rc < 0) return -errno;
  ssize_t n = read(fd, buf, size);
  if (n < 0) return -errno;
  return (int)n;
}
