/* Decimal conversions that give the 32-bit target's results on any word size.
 * Nothing fails: a text that is no number reads as 0, one out of range
 * saturates as strtol does. */
#ifndef VUMOQ_CONV_H
#define VUMOQ_CONV_H

#include <stdint.h>

/* strtoll(s, end, 10), with its results to the bit (value, stop point,
 * errno ERANGE on overflow) and without the locale machinery: leading
 * white space as isspace in the C locale, an optional sign, the digits up to
 * the first other byte; LLONG_MIN / LLONG_MAX beyond the range, 0 and
 * `end` = `s` when there are no digits. */
long long conv_strtoll(const char *s, char **end);

/* atoi / strtol(s, NULL, 10) into a 32-bit long: out-of-range values clamp to
 * INT32_MIN / INT32_MAX (errno ERANGE). `end`, if given, gets the stop point. */
int32_t conv_strtol32(const char *s, char **end);
static inline int32_t conv_atoi32(const char *s) { return conv_strtol32(s, 0); }

/* strtoul(s, end, 10) into a 32-bit unsigned long: a leading "-" negates
 * modulo 2^32, values beyond 32 bits give UINT32_MAX with errno ERANGE. */
uint32_t conv_strtoul32(const char *s, char **end);

#endif
