/* Tests of the hex decoding of stored zone names. */
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "rest_handlers/rest_zones.h"

namespace {

TEST(HexDecode, Table) {
  const std::string hex64 = [] {
    std::string s;
    for (int i = 0; i < ZONE_NAME_MAX; i++) s += "41";
    return s;
  }();
  struct Case {
    std::string in, out;
  } cases[] = {
      {"48656c6c6f", "Hello"},
      {"", ""},
      {"4775657374", "Guest"},
      {"C3A9", "\xc3\xa9"},           /* upper-case digits */
      {"414", "A\x04"},               /* odd last digit read alone */
      {"41004243", "A"},              /* a 00 byte ends the name */
      {"41zz42", "A"},                /* a pair without a leading digit gives 0 */
      {"414g42", "A\x04" "B"},        /* a pair reads as its leading digits */
      {"4 42", "\x04" "B"},             /* (blanks are not digits) */
      {" 141", ""},
      {"-141", ""},                   /* nor are signs */
      {"0x41", ""},
      {hex64, std::string(ZONE_NAME_MAX, 'A')},
      {hex64 + "42", std::string(ZONE_NAME_MAX, 'A')},  /* only the first 128 digits */
      {hex64 + hex64 + "zz", std::string(ZONE_NAME_MAX, 'A')},
  };
  for (const Case &c : cases) {
    char out[ZONE_NAME_MAX + 1 + 8];
    memset(out, '#', sizeof out);
    size_t n = hex_decode(out, ZONE_NAME_MAX + 1, c.in.c_str());
    EXPECT_EQ(c.out, std::string(out)) << c.in;
    EXPECT_EQ(c.out.size(), n) << c.in;
    for (size_t i = ZONE_NAME_MAX + 1; i < sizeof out; i++) EXPECT_EQ('#', out[i]) << c.in;
  }
}

TEST(HexDecode, SmallOutputIsNeverOverrun) {
  char out[4 + 4];
  memset(out, '#', sizeof out);
  EXPECT_EQ(3u, hex_decode(out, 4, "4142434445"));
  EXPECT_STREQ("ABC", out);
  for (size_t i = 4; i < sizeof out; i++) EXPECT_EQ('#', out[i]);
  EXPECT_EQ(0u, hex_decode(out, 1, "41"));
  EXPECT_STREQ("", out);
}

TEST(HexDecode, ReadsNoFurtherThanTheLongestName) {
  /* The longest name, with no terminator after it. */
  std::vector<char> in(ZONE_NAME_HEX_MAX);
  for (size_t i = 0; i < in.size(); i += 2) {
    in[i] = '6';
    in[i + 1] = '1';
  }
  char out[ZONE_NAME_MAX + 1];
  EXPECT_EQ((size_t)ZONE_NAME_MAX, hex_decode(out, sizeof out, in.data()));
  EXPECT_EQ(std::string(ZONE_NAME_MAX, 'a'), std::string(out));
}

}  // namespace
