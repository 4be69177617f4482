/* Tests of the query parameter search, link texts and error objects. */
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "json/json_util.h"
#include "rest/rest_request.h"
#include "rest/rest_output.h"
#include "rest/rest_query.h"

namespace {

// Names match whole and in either case: "i" does not find "ip", nor "zoneid" "xzoneid". The first
// of two equal names wins, and "zoneid=" has an empty value while a bare "zoneid" counts as not
// found.
TEST(UriParamFind, Table) {
  struct Case {
    const char *query, *name, *value; /* value NULL: not found */
  } cases[] = {
      {"MAC=aa&ip=1", "mac", "aa"}, {"MAC=aa&ip=1", "ip", "1"},   {"MAC=aa&ip=1", "i", nullptr},
      {"zoneid=", "zoneid", ""},    {"zoneid", "zoneid", nullptr}, {"a=1&zoneid=2&zoneid=3", "ZONEID", "2"},
      {"xzoneid=1", "zoneid", nullptr}, {"", "a", nullptr},       {"&&a=5", "a", "5"},
      {nullptr, "a", nullptr},
  };
  for (const Case &c : cases) {
    // Neither zero nor the length of a value in the table, so a miss has to set it to 0 itself.
    size_t len = 77;
    const char *v = uri_param_find(c.query, c.name, &len);
    if (!c.value) {
      EXPECT_EQ(nullptr, v) << c.query << " " << c.name;
      EXPECT_EQ(0u, len);
    } else {
      ASSERT_NE(nullptr, v) << c.query << " " << c.name;
      // Compared over `len` bytes only, so nothing here relies on a zero byte after the value.
      EXPECT_EQ(std::string(c.value), std::string(v, len));
    }
  }
}

/* The decoded bytes and their count, where curl_easy_unescape gives the
 * same (the fuzz target compares the two on any input). */
TEST(UriUnescape, AwkwardCases) {
  // Strings that carry their length, because "%00" decodes to a zero byte in the middle of the
  // expected text.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"%", "%"},
      {"a%", "a%"},
      {"%4", "%4"},
      {"a%4", "a%4"},
      {"%41", "A"},
      {"%zz", "%zz"},
      {"%4z", "%4z"},
      {"%z4", "%z4"},
      {"%%41", "%A"},
      {"%2541", "%41"}, /* decoded once, never again */
      {"%4a%4A", "JJ"},
      {"%ff%FF", "\xff\xff"},
      {"a+b%20c", "a+b c"},
      {"%00", std::string(1, '\0')},
      {"x%00y%41", std::string("x\0yA", 4)},
      {"mac%3Daa%26ip%3d1", "mac=aa&ip=1"},
      {"%%%", "%%%"},
      {"%G0%0G", "%G0%0G"},
  };
  for (const Case &c : cases) {
    char out[64];
    // Filled with a non-zero byte, so the check of `out[n]` passes only if the call wrote the
    // terminator.
    memset(out, 'Z', sizeof out);
    size_t n = uri_unescape(out, c.in.data(), c.in.size());
    EXPECT_EQ(c.out, std::string(out, n)) << "input " << c.in;
    EXPECT_EQ(0, out[n]) << "input " << c.in;
  }
}

/* The handlers' view: a decoded "%00" ends the text, so a parameter behind
 * it is not found; a query as long as the request line allows and a longer
 * one decode alike. */
TEST(RestQuery, DecodedCopy) {
  RestRequest req;
  memset(&req, 0, sizeof req);
  {
    RestQuery none(&req);
    EXPECT_EQ(nullptr, none.get());
    EXPECT_EQ(nullptr, none.param("a"));
  }
  char nul[] = "a=1%00&b=2";
  req.query = nul;
  {
    RestQuery q(&req);
    EXPECT_STREQ("a=1", q.get());
    EXPECT_EQ(nullptr, q.param("b"));
    EXPECT_STREQ("1", q.param("a"));
  }
  // Decoding must leave the request's own text as it was: the raw "%00" is still there.
  EXPECT_STREQ("a=1%00&b=2", nul);
  for (size_t len : {250u, 255u, 256u, 4000u}) {
    // The "=" after "zoneid" is itself encoded, so the parameter is found only if decoding comes
    // before the search.
    std::string raw = "zoneid%3D7&mac=" + std::string(len, 'x');
    req.query = &raw[0];
    RestQuery q(&req);
    EXPECT_EQ(len, strlen(q.param("mac"))) << len;
    EXPECT_STREQ("7", q.param("zoneid")) << len;
  }
}

TEST(LinkRel, Texts) {
  char buf[256];
  rest_uci_linkrel(buf, sizeof buf, "/api/zones");
  EXPECT_STREQ("/api/help/zones", buf);
  rest_uci_linkrel(buf, sizeof buf, "/api/debug/logread");
  EXPECT_STREQ("/api/help/debug/logread", buf);
  std::string longuri = "/api/" + std::string(400, 'x');
  rest_uci_linkrel(buf, sizeof buf, longuri.c_str());
  // The whole link would be 410 bytes, "/api/help" and then "/" with 400 letters; 255 and the
  // terminator fill the buffer.
  EXPECT_EQ(255u, strlen(buf));
}

// Takes over the caller's reference to `j`, so a freshly made object can be passed straight in.
std::string dump(json_t *j) {
  char *s = json_dumps(j, JSON_COMPACT);
  std::string out(s);
  free(s);
  json_decref(j);
  return out;
}

TEST(JsonErrors, Objects) {
  EXPECT_EQ("{\"error\":\"Invalid input.\"}", dump(json_error_string("Invalid input.")));
  EXPECT_EQ("{\"error\":\"Unsupported Method: PUT; (supported: GET)\"}", dump(json_invalid_method("PUT", REST_GET)));
  // The mask is a node's whole flag word, as rest_handle_result passes it, so a bit that is no
  // method must add nothing to the list.
  EXPECT_EQ("{\"error\":\"Unsupported Method: DELETE; (supported: GET PUT)\"}",
            dump(json_invalid_method("DELETE", REST_GET | REST_PUT | REST_NODE_BUILTIN)));
  std::string longest = dump(json_invalid_method("DELETE", REST_GET | REST_PUT | REST_POST));
  EXPECT_EQ("{\"error\":\"Unsupported Method: DELETE; (supported: GET PUT POST)\"}", longest);
  EXPECT_EQ("{\"link\":{\"uri\":\"/api/zones\",\"rel\":\"/api/help/zones\"}}", dump(json_api("/api", "zones")));
}

// The byte 0xff never occurs in UTF-8, whereas c3 a9 is a valid two-byte character. A refused text
// must leave no key behind, hence the final size of 1.
TEST(JsonSetText, RefusesInvalidUtf8) {
  JsonPtr o(json_object());
  EXPECT_EQ(0, json_set_text(o.get(), "a", "caf\xc3\xa9"));
  EXPECT_NE(0, json_set_text(o.get(), "b", "bad\xff"));
  EXPECT_NE(0, json_set_text(o.get(), "c", nullptr));
  EXPECT_EQ(1u, json_object_size(o.get()));
}

}  // namespace
