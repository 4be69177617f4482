/* The streaming writer against jansson's compact dump of the same document. */
#include "json/json_stream.h"

#include <gtest/gtest.h>
#include <jansson.h>
#include <float.h>
#include <limits.h>
#include <math.h>
#include <stdint.h>

#include <random>
#include <string>

namespace {

int string_sink(void *ctx, const char *data, size_t len) {
  static_cast<std::string *>(ctx)->append(data, len);
  return 0;
}

std::string dump(const json_t *doc) {
  char *text = json_dumps(doc, JSON_COMPACT);
  std::string out = text ? text : "<dump failed>";
  free(text);
  return out;
}

/* Builds one random document twice: as jansson values and through the
 * writer, with the same calls in the same order. */
struct Twin {
  std::mt19937_64 rng;
  JsonStream s;
  std::string out;
  int serial = 0;

  explicit Twin(uint64_t seed) : rng(seed) { json_stream_init(&s, string_sink, &out); }

  unsigned pick(unsigned n) { return (unsigned)(rng() % n); }

  /* Texts that the escaping and the UTF-8 check must get right. */
  std::string text() {
    static const char *const pieces[] = {
        "a", "plain text", "\"", "\\", "/", "\b", "\f", "\n", "\r", "\t", "\x01", "\x1f", "\x7f", " ",
        "\xc3\xa9",                     /* é */
        "\xe2\x80\xa8",                 /* U+2028 */
        "\xef\xbf\xbf",                 /* U+FFFF */
        "\xf0\x9f\x98\x80",             /* U+1F600 */
        "\xf4\x8f\xbf\xbf",             /* U+10FFFF */
        "\xf4\x90\x80\x80",             /* above U+10FFFF */
        "\xed\xa0\x80",                 /* a surrogate */
        "\xed\x9f\xbf",                 /* U+D7FF, the last before them */
        "\xc0\xaf", "\xc1\xbf",         /* overlong two-byte forms */
        "\xe0\x80\xaf", "\xe0\x9f\xbf", /* overlong three-byte forms */
        "\xf0\x80\x80\xaf",             /* an overlong four-byte form */
        "\x80", "\xbf", "\xc3", "\xe2\x80", "\xf0\x9f\x98", /* stray and cut-short */
        "\xf5\x80\x80\x80", "\xfe", "\xff",
    };
    std::string t;
    unsigned n = pick(6);
    for (unsigned i = 0; i < n; i++) {
      if (pick(4) == 0) {
        t += pieces[pick(sizeof pieces / sizeof *pieces)];
      } else {
        unsigned len = pick(40);
        for (unsigned j = 0; j < len; j++) t += (char)(' ' + pick(95));
      }
    }
    if (pick(50) == 0) t.append(3000 + pick(3000), 'x'); /* longer than the writer's buffer */
    return t;
  }

  long long integer() {
    static const long long bounds[] = {0,         1,          -1,         INT32_MAX,  INT32_MIN, (long long)INT32_MAX + 1,
                                       (long long)INT32_MIN - 1, UINT32_MAX, INT64_MAX, INT64_MIN, INT64_MIN + 1, 10, -10};
    switch (pick(3)) {
      case 0: return bounds[pick(sizeof bounds / sizeof *bounds)];
      case 1: return (long long)rng();
      default: return (long long)pick(100000) - 50000;
    }
  }

  double real() {
    static const double specials[] = {0.0,     -0.0,   1.0,     -1.5,      0.1,        1e300,  1e-300, DBL_MAX,
                                      DBL_MIN, 5e-324, 1e21,    1e-7,      123456789.0, 1e17,  1e16,   0.3,
                                      NAN,     INFINITY, -INFINITY, 2.5e-5, 4294967296.0};
    switch (pick(3)) {
      case 0: return specials[pick(sizeof specials / sizeof *specials)];
      case 1: {
        uint64_t bits = rng();
        double d;
        memcpy(&d, &bits, sizeof d);
        return d;
      }
      default: return (double)((long long)pick(2000000) - 1000000) / (double)(1 + pick(1000));
    }
  }

  /* A key unique within its object (jansson keeps one member per key). */
  std::string key() {
    std::string k = pick(5) == 0 ? text() : "k";
    return k + "#" + std::to_string(serial++);
  }

  /* One value: to jansson as the return value (NULL where jansson makes
   * none), to the writer under `k`. */
  json_t *value(const char *k, int depth) {
    unsigned kind = depth > 4 ? 2 + pick(5) : pick(7);
    switch (kind) {
      case 0: case 1: {
        bool is_array = kind == 1;
        json_t *c = is_array ? json_array() : json_object();
        if (is_array)
          json_stream_open_array(&s, k);
        else
          json_stream_open_object(&s, k);
        unsigned n = pick(6);
        for (unsigned i = 0; i < n; i++) {
          if (is_array) {
            json_array_append_new(c, value(nullptr, depth + 1));
          } else {
            std::string mk = key();
            json_object_set_new(c, mk.c_str(), value(mk.c_str(), depth + 1));
          }
        }
        json_stream_close(&s);
        return c;
      }
      case 2: case 3: {
        std::string t = text();
        if (pick(2)) {
          json_stream_text(&s, k, t.c_str());
          return json_string(t.c_str());
        }
        if (pick(4) == 0) t.insert(pick((unsigned)t.size() + 1), 1, '\0');
        json_stream_textn(&s, k, t.data(), t.size());
        return json_stringn(t.data(), t.size());
      }
      case 4: {
        long long v = integer();
        json_stream_int(&s, k, v);
        return json_integer(v);
      }
      case 5: {
        double v = real();
        json_stream_real(&s, k, v);
        return json_real(v);
      }
      default:
        switch (pick(3)) {
          case 0: json_stream_bool(&s, k, 1); return json_true();
          case 1: json_stream_bool(&s, k, 0); return json_false();
          default: json_stream_null(&s, k); return json_null();
        }
    }
  }
};

TEST(JsonStream, RandomDocumentsMatchTheCompactDump) {
  for (uint64_t seed = 1; seed <= 3000; seed++) {
    Twin t(seed);
    /* A top-level object or array, as json_dumps takes without JSON_ENCODE_ANY. */
    json_t *doc = t.pick(2) ? json_object() : json_array();
    bool is_array = json_is_array(doc);
    if (is_array)
      json_stream_open_array(&t.s, nullptr);
    else
      json_stream_open_object(&t.s, nullptr);
    unsigned n = 1 + t.pick(8);
    for (unsigned i = 0; i < n; i++) {
      if (is_array) {
        json_array_append_new(doc, t.value(nullptr, 1));
      } else {
        std::string k = t.key();
        json_object_set_new(doc, k.c_str(), t.value(k.c_str(), 1));
      }
    }
    json_stream_close(&t.s);
    ASSERT_EQ(json_stream_flush(&t.s), 0);
    ASSERT_EQ(t.out, dump(doc)) << "seed " << seed;
    json_decref(doc);
  }
}

/* The cases the random documents reach only by chance, one by one. */
TEST(JsonStream, EdgeValues) {
  struct Case {
    const char *text;
    size_t len;
    const char *want; /* NULL: left out */
  } texts[] = {
      {"a/b", 3, "\"a/b\""},
      {"\x01\x1f\x7f", 3, "\"\\u0001\\u001F\x7f\""},
      {"\b\f\n\r\t\"\\", 7, "\"\\b\\f\\n\\r\\t\\\"\\\\\""},
      {"x\0y", 3, "\"x\\u0000y\""},
      {"\xe2\x80\xa8", 3, "\"\xe2\x80\xa8\""},
      {"\xed\xa0\x80", 3, nullptr},
      {"\xc0\x80", 2, nullptr},
      {"\xf4\x90\x80\x80", 4, nullptr},
      {"\xc3", 1, nullptr},
  };
  for (const Case &c : texts) {
    std::string out;
    JsonStream s;
    json_stream_init(&s, string_sink, &out);
    json_stream_open_array(&s, nullptr);
    json_stream_textn(&s, nullptr, c.text, c.len);
    json_stream_close(&s);
    json_stream_flush(&s);
    EXPECT_EQ(out, std::string("[") + (c.want ? c.want : "") + "]") << c.want;
    json_t *ref = json_array();
    json_array_append_new(ref, json_stringn(c.text, c.len));
    EXPECT_EQ(out, dump(ref));
    json_decref(ref);
  }
}

/* A member under a key that is not UTF-8 is left out whole, nested values
 * included, and the separators around it stay right. */
TEST(JsonStream, LeftOutContainerKeepsSeparators) {
  std::string out;
  JsonStream s;
  json_stream_init(&s, string_sink, &out);
  json_stream_open_object(&s, nullptr);
  json_stream_int(&s, "a", 1);
  EXPECT_EQ(json_stream_open_object(&s, "\xff"), -1);
  json_stream_int(&s, "x", 2);
  json_stream_open_array(&s, "y");
  json_stream_close(&s);
  json_stream_close(&s);
  json_stream_text(&s, "b", "\xc3");
  EXPECT_EQ(json_stream_int(&s, nullptr, 9), -1);
  json_stream_open_array(&s, "c");
  json_stream_int(&s, "ignored", 3);
  json_stream_close(&s);
  json_stream_close(&s);
  json_stream_flush(&s);
  EXPECT_EQ(out, "{\"a\":1,\"c\":[3]}");
}

int failing_sink(void *, const char *, size_t) { return -1; }

TEST(JsonStream, SinkFailureAndDepthAreReported) {
  JsonStream s;
  json_stream_init(&s, failing_sink, nullptr);
  json_stream_open_array(&s, nullptr);
  json_stream_close(&s);
  EXPECT_EQ(json_stream_flush(&s), -1);

  std::string out;
  json_stream_init(&s, string_sink, &out);
  for (int i = 0; i < JSON_STREAM_DEPTH + 2; i++) json_stream_open_array(&s, nullptr);
  EXPECT_EQ(json_stream_flush(&s), -1);
}

}  // namespace
