/* Milliseconds of the monotonic clock, for deadlines that a change of the
 * wall clock must not move. */
#ifndef VUMOQ_PLATFORM_MONOTONIC_H
#define VUMOQ_PLATFORM_MONOTONIC_H

#include <time.h>

static inline long long monotonic_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

#endif
