/* The own decimal conversions against the C library's. */
#include "base/conv.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>

#include <random>
#include <string>

namespace {

/* Value, stop point and errno, as strtoll gives them. */
void expect_as_strtoll(const std::string &text) {
  const char *s = text.c_str();
  char *want_end = nullptr, *got_end = nullptr;
  errno = 0;
  const long long want = strtoll(s, &want_end, 10);
  int want_errno = errno;
  /* A text without digits: POSIX lets the C library set EINVAL (musl's
   * does, glibc's does not); the own conversion leaves errno alone there,
   * its one errno is ERANGE. */
  if (want_errno == EINVAL && want_end == s) want_errno = 0;
  errno = 0;
  const long long got = conv_strtoll(s, &got_end);
  const int got_errno = errno;
  EXPECT_EQ(want, got) << '"' << text << '"';
  EXPECT_EQ(want_end - s, got_end - s) << '"' << text << '"';
  EXPECT_EQ(want_errno, got_errno) << '"' << text << '"';
  EXPECT_EQ(want, conv_strtoll(s, nullptr));
}

TEST(ConvStrtoll, TableOfTexts) {
  const char *const cases[] = {
      "0", "7", "-7", "+7", "42abc", "007", "-0", "+0", "", "-", "+", "+-1", "-+1", "--1", "abc", " ", " 12",
      "\t\n\v\f\r 12", "\x1c" "5", "\xa0" "5", "1 2", "12 ", "1.5", "1e5", "0x1f", "99999999999",
      "2147483647", "2147483648", "-2147483648", "-2147483649", "4294967295", "4294967296",
      "9223372036854775806", "9223372036854775807", "9223372036854775808", "9223372036854775809",
      "-9223372036854775807", "-9223372036854775808", "-9223372036854775809", "18446744073709551615",
      "18446744073709551616", "184467440737095516150", "-18446744073709551616", "99999999999999999999x",
      "00000000000000000000000009223372036854775807", "-00000000000000000000000009223372036854775808",
      "\xef\xbc\x91", "1\xcc\x81"};
  for (const char *c : cases) expect_as_strtoll(c);
}

/* Random texts from the bytes that matter, around the 64-bit edges too. */
TEST(ConvStrtoll, RandomTextsAsStrtoll) {
  std::mt19937_64 rng(1913);
  const std::string alphabet = " \t\n\v\f\r+-0123456789999x.e\x01\x80";
  const char *const edges[] = {"9223372036854775807", "9223372036854775808", "922337203685477580",
                               "18446744073709551615", "18446744073709551616", "2147483648", "4294967295"};
  for (int i = 0; i < 200000; i++) {
    std::string t;
    if (i % 4 == 0) {
      t = (rng() % 2 ? "-" : "") + std::string(edges[rng() % 7]);
      if (rng() % 2) t[rng() % t.size()] = (char)('0' + rng() % 10);
      if (rng() % 3 == 0) t += alphabet[rng() % alphabet.size()];
    } else if (i % 4 == 1) {
      t = std::to_string((long long)rng()) + (rng() % 2 ? "" : "7");
    } else {
      for (int n = (int)(rng() % 24); n > 0; n--) t += alphabet[rng() % alphabet.size()];
    }
    expect_as_strtoll(t);
    if (HasFailure()) return;
  }
}

}  // namespace
