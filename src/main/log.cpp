/* Logging sink and the assertion failure path. */
#include "main/log.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "main/vq_assert.h"

// Formats each message straight into syslog or standard error, chosen anew on each call by
// opts.daemon, while a failed assertion bypasses that choice and ends the process through abort.
void log_write(int prio, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  if (opts.daemon) {
    vsyslog(prio, fmt, ap);
  } else {
    vfprintf(stderr, fmt, ap);
  }
  va_end(ap);
}

void vq_assert_fail(const char *cond, const char *file, int line, const char *func) {
  fprintf(stderr, "vumoq: %s:%d: %s: Assertion `%s' failed.\n", file, line, func, cond);
  fflush(stderr);
  abort();
}
