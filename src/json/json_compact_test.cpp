/* The compact-form check against jansson's own load and compact dump. */
#include "json/json_compact.h"

#include <gtest/gtest.h>
#include <jansson.h>
#include <stdlib.h>

#include <random>
#include <string>
#include <vector>

namespace {

/* What the slow path writes for `text`: jansson's load and compact dump,
 * or nothing when the load fails. */
bool round_trip(const std::string &text, std::string *out) {
  json_t *j = json_loads(text.c_str(), 0, nullptr);
  if (!j) return false;
  char *d = json_dumps(j, JSON_COMPACT);
  json_decref(j);
  if (!d) return false;
  *out = d;
  free(d);
  return true;
}

/* The property the listing relies on. */
void expect_sound(const std::string &text) {
  if (!json_is_compact_dump(text.data(), text.size())) return;
  std::string dumped;
  ASSERT_TRUE(round_trip(text, &dumped)) << "accepted, yet jansson refuses: " << text;
  EXPECT_EQ(dumped, text) << "accepted, yet jansson rewrites it";
}

std::string nested(int levels, const char *open, const char *inner, const char *close) {
  std::string s;
  for (int i = 0; i < levels; i++) s += open;
  s += inner;
  for (int i = 0; i < levels; i++) s += close;
  return s;
}

std::string object_of(int keys) {
  std::string s = "{";
  for (int i = 0; i < keys; i++) s += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  return s + "}";
}

TEST(JsonCompact, TableOfTexts) {
  struct Case {
    std::string text;
    bool pass;
  };
  const Case cases[] = {
      /* Canonical: copied as they are. */
      {"{}", true},
      {"[]", true},
      {"{\"ZoneID\":2,\"icon\":\"laptop\",\"note\":\"bench node 1\"}", true},
      {"[1,-5,0,true,false,null,\"\",[],{}]", true},
      {"{\"\":1}", true},
      {"{\"a\":{\"a\":{\"a\":1}},\"b\":[{\"a\":1},{\"a\":2}]}", true}, /* same key, other objects */
      {"[\"a/b <x> ~ '\"]", true},                                  /* '/' is not escaped */
      {"[\"caf\xc3\xa9\",\"\xe2\x80\xa8\xe2\x80\xa9\",\"\xf0\x9f\x98\x80\","
       "\"\xf4\x8f\xbf\xbf\",\"\xef\xbf\xbe\"]",
       true},
      {"{\"caf\xc3\xa9\":1}", true},
      {"[999999999999999999,-999999999999999999]", true}, /* 18 digits */
      {nested(JSON_COMPACT_DEPTH, "[", "1", "]"), true},
      {object_of(JSON_COMPACT_KEYS), true},
      {"[" + object_of(JSON_COMPACT_KEYS) + "," + object_of(JSON_COMPACT_KEYS) + "]", true},
      /* Not the top-level types json_loads takes. */
      {"", false},
      {"5", false},
      {"\"text\"", false},
      {"null", false},
      /* Whitespace anywhere outside strings. */
      {" {}", false},
      {"{} ", false},
      {"{\"a\": 1}", false},
      {"{\"a\":1, \"b\":2}", false},
      {"[1\n]", false},
      {"[\t1]", false},
      /* Escapes, even those jansson writes back the same. */
      {"[\"a\\\"b\"]", false},
      {"[\"a\\\\b\"]", false},
      {"[\"\\n\"]", false},
      {"[\"\\u00e9\"]", false},
      {"[\"\\/\"]", false},
      /* Bytes jansson refuses or escapes; DEL is left to it too. */
      {"[\"tab\there\"]", false},
      {std::string("[\"\x01\"]"), false},
      {"[\"\x7f\"]", false},
      {"[\"\xff\"]", false},
      {"[\"\xc3\"]", false},
      {"[\"\xc0\xaf\"]", false},
      {"[\"\xed\xa0\x80\"]", false},
      {"[\"\xf4\x90\x80\x80\"]", false},
      {"{\"\xff\":1}", false},
      {std::string("[\"a\0b\"]", 7), false},
      {std::string("[1]\0", 4), false},
      /* Numbers whose dump differs, or that do not load. */
      {"[-0]", false},
      {"[01]", false},
      {"[-01]", false},
      {"[1.5]", false},
      {"[1e3]", false},
      {"[1E3]", false},
      {"[2.0]", false},
      {"[-]", false},
      {"[+1]", false},
      {"[1000000000000000000]", false}, /* 19 digits: left to jansson */
      {"[9223372036854775808]", false},
      /* Duplicate keys: the load keeps the first place and the last value. */
      {"{\"a\":1,\"a\":2}", false},
      {"{\"a\":1,\"b\":{},\"a\":1}", false},
      {"{\"a\":{\"b\":1},\"a\":{\"b\":1}}", false},
      /* Beyond the bounds. */
      {nested(JSON_COMPACT_DEPTH + 1, "[", "1", "]"), false},
      {object_of(JSON_COMPACT_KEYS + 1), false},
      {nested(2, "{\"k\":", object_of(JSON_COMPACT_KEYS - 1).c_str(), "}"), false},
      /* Broken structure and trailing bytes. */
      {"{", false},
      {"[", false},
      {"[1", false},
      {"[1,]", false},
      {"[,1]", false},
      {"{\"a\":1,}", false},
      {"{\"a\"}", false},
      {"{\"a\":}", false},
      {"{\"a\"", false},
      {"{1:2}", false},
      {"[\"open]", false},
      {"[}", false},
      {"{]", false},
      {"[1]]", false},
      {"[]x", false},
      {"{}{}", false},
      {"[tru]", false},
      {"[truex]", false},
      {"[nul", false},
      {"[True]", false},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(c.pass, json_is_compact_dump(c.text.data(), c.text.size()) == 1) << c.text;
    expect_sound(c.text);
  }
}

/* Every text one byte away from a canonical one: inserted, replaced or
 * dropped, with the bytes that matter to the check. */
TEST(JsonCompact, NearCanonicalTextsAreAcceptedOnlyWhenJanssonAgrees) {
  const std::string seeds[] = {"{\"ZoneID\":2,\"icon\":\"laptop\"}", "[1,-2,true,null,\"a\xc3\xa9\",{\"k\":[]}]",
                               "{\"a\":{\"b\":0},\"c\":\"\xe2\x80\xa8\"}"};
  const std::string bytes =
      std::string("{}[]\":,-0123456789.eE+ \t\n\\/uabktrufalsn\x7f\x01\x80\xbf\xc3\xa9\xe2\xf0\xff") + '\0';
  for (const std::string &seed : seeds) {
    EXPECT_EQ(1, json_is_compact_dump(seed.data(), seed.size())) << seed;
    for (size_t i = 0; i <= seed.size(); i++) {
      if (i < seed.size()) expect_sound(seed.substr(0, i) + seed.substr(i + 1));
      for (char b : bytes) {
        expect_sound(seed.substr(0, i) + b + seed.substr(i));
        if (i < seed.size()) expect_sound(seed.substr(0, i) + b + seed.substr(i + 1));
      }
    }
  }
}

/* Random documents dumped by jansson itself are accepted unless they hold
 * what the check leaves to the slow path. */
TEST(JsonCompact, JanssonsOwnDumpsOfPlainDocumentsPass) {
  std::mt19937 rng(7);
  const char *const texts[] = {"", "a", "two words", "caf\xc3\xa9", "\xf0\x9f\x98\x80", "a/b", "~"};
  for (int round = 0; round < 300; round++) {
    json_t *doc = rng() % 2 ? json_object() : json_array();
    std::vector<json_t *> open = {doc};
    for (int i = 0, n = (int)(rng() % 30); i < n; i++) {
      json_t *at = open[rng() % open.size()];
      json_t *v;
      switch (rng() % 6) {
        case 0: v = json_integer((json_int_t)(rng() % 2000) - 1000); break;
        case 1: v = json_string(texts[rng() % 7]); break;
        case 2: v = json_boolean(rng() % 2); break;
        case 3: v = json_null(); break;
        case 4: v = json_object(); break;
        default: v = json_array(); break;
      }
      if (open.size() < 8 && (json_is_object(v) || json_is_array(v))) open.push_back(v);
      if (json_is_object(at))
        json_object_set_new(at, ("k" + std::to_string(i)).c_str(), v);
      else
        json_array_append_new(at, v);
    }
    char *d = json_dumps(doc, JSON_COMPACT);
    ASSERT_TRUE(d);
    EXPECT_EQ(1, json_is_compact_dump(d, strlen(d))) << d;
    free(d);
    json_decref(doc);
  }
}

}  // namespace
