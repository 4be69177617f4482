/* Decimal conversions with 32-bit long semantics. */
#include "base/conv.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>

static inline bool is_digit(char c) { return (unsigned char)(c - '0') < 10; }

long long conv_strtoll(const char *s, char **end) {
  const char *p = s;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) p++;
  const bool neg = *p == '-';
  if (*p == '-' || *p == '+') p++;
  const char *const digits = p;
  /* Nine digits fit 32 bits and eighteen fit LLONG_MAX, so only a longer
   * number needs the range checks; a 32-bit target does the common short
   * counts in single words. */
  uint32_t head = 0;
  while (p - digits < 9 && is_digit(*p)) head = head * 10 + (uint32_t)(*p++ - '0');
  unsigned long long v = head;
  while (p - digits < 18 && is_digit(*p)) v = v * 10 + (unsigned)(*p++ - '0');
  /* The magnitude, with the negative range's one extra value. */
  const unsigned long long limit = neg ? 0ULL - (unsigned long long)LLONG_MIN : (unsigned long long)LLONG_MAX;
  bool overflow = false;
  for (; is_digit(*p); p++) {
    if (overflow) continue; /* the rest of the digits are still read */
    const unsigned d = (unsigned)(*p - '0');
    if (v > (limit - d) / 10)
      overflow = true;
    else
      v = v * 10 + d;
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
