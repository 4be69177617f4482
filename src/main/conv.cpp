/* Decimal conversions with 32-bit long semantics. */
#include "main/conv.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>

long long conv_strtoll(const char *s, char **end) {
  const char *p = s;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) p++;
  const bool neg = *p == '-';
  if (*p == '-' || *p == '+') p++;
  const char *digits = p;
  /* The magnitude, with the negative range's one extra value. */
  const unsigned long long limit = neg ? 0ULL - (unsigned long long)LLONG_MIN : (unsigned long long)LLONG_MAX;
  unsigned long long v = 0;
  bool overflow = false;
  for (; *p >= '0' && *p <= '9'; p++) {
    if (overflow) continue; /* the rest of the digits are still read */
    if (__builtin_mul_overflow(v, 10ULL, &v) || __builtin_add_overflow(v, (unsigned long long)(*p - '0'), &v) ||
        v > limit)
      overflow = true;
  }
  if (end) *end = const_cast<char *>(p == digits ? s : p);
  if (overflow) {
    errno = ERANGE;
    return neg ? LLONG_MIN : LLONG_MAX;
  }
  return neg ? (long long)(0ULL - v) : (long long)v;
}

int32_t conv_strtol32(const char *s, char **end) {
  long long v = conv_strtoll(s, end);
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
