/* Fuzz target: whenever the compact-form check lets a stored text through
 * as it is, jansson's load and compact dump of it give the same bytes. */
#include <jansson.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "fuzz/fuzz_common.h"
#include "json/json_compact.h"

static void check(const std::string &text) {
  if (!json_is_compact_dump(text.data(), text.size())) return;
  /* The listing hands the check a store text as a C string. */
  FUZZ_CHECK(memchr(text.data(), 0, text.size()) == nullptr);
  json_error_t error;
  json_t *doc = json_loads(text.c_str(), 0, &error);
  if (!doc) fprintf(stderr, "jansson refuses it: %s\n", error.text);
  FUZZ_CHECK(doc != nullptr);
  char *dumped = json_dumps(doc, JSON_COMPACT);
  FUZZ_CHECK(dumped != nullptr);
  FUZZ_CHECK(strcmp(dumped, text.c_str()) == 0);
  free(dumped);
  json_decref(doc);
}

/* Raw bytes seldom form a whole document; the same input read as a
 * sequence of tokens gives mostly well-formed texts, a step away from
 * canonical ones, where the check has to be exact. A byte below 0x80
 * picks a token, any other stands for itself (UTF-8 pieces). */
static std::string tokens(const uint8_t *data, size_t size) {
  static const char *const table[] = {
      "{", "}", "[", "]", ",", ":", "\"a\"", "\"b\"", "\"\"", "\"a\":", "{\"a\":", "{\"b\":", "0", "1", "-", "-1",
      "07", "123456789012345678", "999999999999999999", "1000000000000000000", "9223372036854775807",
      "9223372036854775808", ".5", "e1", "E+2", "true", "false", "null", " ", "\n", "\t", "\"", "\\", "\\\"",
      "\\u00e9", "\\u0000", "\\/", "/", "\x7f", "\x01", "\xc3\xa9", "\xe2\x80\xa8", "\xed\xa0\x80", "\xf4\x90\x80\x80",
      "\xf0\x9f\x98\x80", "\xc0\xaf", "x", "[[[[", "]]]]", "\"a\":1,\"a\":2", "\"k\"", "\"k\":[]"};
  const size_t n = sizeof table / sizeof table[0];
  std::string out;
  for (size_t i = 0; i < size; i++) {
    if (data[i] < 0x80)
      out += table[data[i] % n];
    else
      out += (char)data[i];
  }
  return out;
}

/* A document grown from the input by the grammar, mostly in compact form:
 * the few keys repeat now and then, and some bytes put in a flaw that the
 * check has to see (whitespace, an escape, a real, "-0", a leading zero, a
 * long integer, DEL, a control byte, broken UTF-8). */
namespace {
struct Grower {
  const uint8_t *p;
  size_t left;
  std::string out;
  unsigned next() {
    if (!left) return 0;
    left--;
    return *p++;
  }
  void flaw(unsigned b) {
    static const char *const flaws[] = {" ", "\n", "\\n", "\\u00e9", ".5", "e2", "\x7f", "\x01", "\xc3", "\xed\xa0\x80",
                                        "\xf4\x90\x80\x80", "0", "\"", ",", "9999999999"};
    out += flaws[b % (sizeof flaws / sizeof flaws[0])];
  }
  void text() {
    static const char *const pieces[] = {"a",          "b", "", "/", "~", "\xc3\xa9", "\xe2\x80\xa8",
                                         "\xf0\x9f\x98\x80", "Zone ID"};
    out += '"';
    for (unsigned n = next() % 3; n > 0; n--) out += pieces[next() % (sizeof pieces / sizeof pieces[0])];
    out += '"';
  }
  void value(int depth) {
    const unsigned b = next();
    if ((b & 0xf0) == 0xf0) flaw(next());
    switch (depth > 40 ? 2 + b % 4 : b % 6) {
      case 0:
      case 1: {
        const bool object = b % 6 == 0;
        out += object ? '{' : '[';
        for (unsigned n = next() % 5, i = 0; i < n && left; i++) {
          if (i) out += ',';
          if (object) {
            text();
            out += ':';
          }
          value(depth + 1);
        }
        out += object ? '}' : ']';
        break;
      }
      case 2: text(); break;
      case 3: {
        static const char *const ints[] = {"0", "1", "-1", "42", "-0", "01", "999999999999999999",
                                           "-999999999999999999", "1000000000000000000", "9223372036854775807"};
        out += ints[next() % (sizeof ints / sizeof ints[0])];
        break;
      }
      default: {
        static const char *const words[] = {"true", "false", "null"};
        out += words[next() % 3];
      }
    }
    if ((b & 0xf0) == 0xe0) flaw(next());
  }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  check(std::string((const char *)data, size));
  check(tokens(data, size));
  Grower g{data, size, std::string()};
  g.out += size % 2 ? '{' : '[';
  if (size % 2) {
    g.text();
    g.out += ':';
  }
  g.value(0);
  g.out += size % 2 ? '}' : ']';
  check(g.out);
  return 0;
}
