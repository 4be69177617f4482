/* Decimal conversions with 32-bit long semantics. */
#include "main/conv.h"

#include <errno.h>
#include <stdlib.h>

int32_t conv_strtol32(const char *s, char **end) {
  long long v = strtoll(s, end, 10);
  if (v > INT32_MAX) {
    errno = ERANGE;
    return INT32_MAX;
  }
  if (v < INT32_MIN) {
    errno = ERANGE;
    return INT32_MIN;
  }
  return (int32_t)v;
}

uint32_t conv_strtoul32(const char *s, char **end) {
  /* strtoull already negates modulo 2^64 and flags overflow; redo the range
   * test for 32 bits on the magnitude before negation. */
  const char *p = s;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) p++;
  bool neg = *p == '-';
  int saved = errno;
  errno = 0;
  unsigned long long v = strtoull(s, end, 10);
  bool overflow = errno == ERANGE;
  if (errno == 0) errno = saved;
  if (neg) v = 0ULL - v; /* back to the magnitude */
  if (overflow || v > UINT32_MAX) {
    errno = ERANGE;
    return UINT32_MAX;
  }
  return neg ? (uint32_t)(0U - (uint32_t)v) : (uint32_t)v;
}
