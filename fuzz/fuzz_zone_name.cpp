/* Fuzz target: decoding of a stored zone name from its hexadecimal text. */
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "fuzz/fuzz_common.h"
#include "rest_handlers/rest_zones.h"

/* Input: one byte for the output size, then the stored text (up to a NUL,
 * as the store client hands it over). */

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_settings_quiet();
  return 0;
}

static int digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/* The decoding as its header describes it: at most ZONE_NAME_HEX_MAX
 * digits and size - 1 bytes; each pair reads as its leading hex digits,
 * a pair without a leading digit reads 0, and a 0 byte ends the name. */
static std::string reference(const std::string &hex, size_t size) {
  std::string out;
  size_t len = hex.size() < (size_t)ZONE_NAME_HEX_MAX ? hex.size() : (size_t)ZONE_NAME_HEX_MAX;
  for (size_t i = 0; i < len && out.size() + 1 < size; i += 2) {
    int hi = digit(hex[i]);
    int lo = i + 1 < len ? digit(hex[i + 1]) : -1;
    int byte = hi < 0 ? 0 : (lo < 0 ? hi : hi * 16 + lo);
    if (byte == 0) break;
    out.push_back((char)byte);
  }
  return out;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  /* Sizes around the one the handler uses (ZONE_NAME_MAX + 1), and small
   * ones, each in a buffer of exactly that size. */
  size_t out_size = 1 + data[0] % (ZONE_NAME_MAX + 8);
  std::string text((const char *)data + 1, size - 1);
  text = text.c_str();
  std::vector<char> hex(text.begin(), text.end());
  hex.push_back(0);
  std::vector<char> out(out_size, '\x55');

  size_t n = hex_decode(out.data(), out.size(), hex.data());
  FUZZ_CHECK(n < out_size);
  FUZZ_CHECK(n <= (size_t)ZONE_NAME_MAX);
  FUZZ_CHECK(out[n] == 0);
  FUZZ_CHECK(strlen(out.data()) == n);
  FUZZ_CHECK(std::string(out.data(), n) == reference(text, out_size));
  return 0;
}
