/* Tests of the in-memory request seam: whole replies of the dispatcher, byte for byte. */
#include "rest/rest_memory.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "fastcgi/fastcgi_param.h"
#include "base/settings.h"
#include "rest/rest_request.h"
#include "rest/rest_tree.h"
#include "main/resources.h"

namespace {

// Sends whole requests through the dispatcher in memory and checks the result code, the exact
// reply bytes and how much of the body was consumed. The constants hold complete expected replies,
// headers included, so a change to the wording or header order in the writers shows up here. The
// fixture sets the options and builds the resource tree before each test and frees the tree
// afterwards. One table-driven test covers the replies; the others keep a RestMemoryRequest alive
// to inspect its state after dispatch.
const char page_404[] =
    "Status: 404 Not Found\r\nContent-type: text/html\r\n\r\n<html><head><title>404 - No Such Resource</title>"
    "</head><body><h1>No Such Resource</h1><p>No such child resource</p></body></html>\r\n";
const char page_414[] =
    "Status: 414 Request-URI Too Long\r\nContent-type: text/html\r\n\r\n<html><head><title>414 - Request-URI "
    "Too Long</title></head><body><h1>Request-URI Too Long</h1></body></html>\r\n";
const char reply_405_get[] =
    "Status: 405 Method Not Allowed\r\nContent-type: application/json\r\n\r\n"
    "{\"error\":\"Unsupported Method: PUT; (supported: GET)\"}";
const char reply_events[] =
    "Content-type: application/json\r\n\r\n"
    "{\"flows\":{\"link\":{\"uri\":\"/api/events/flows\",\"rel\":\"/api/help/events/flows\"}}}";
// The supported list follows the fixed order in json_invalid_method: GET, PUT, POST, DELETE, with
// the methods the resource lacks left out.
const char reply_405_patch_zones[] =
    "Status: 405 Method Not Allowed\r\nContent-type: application/json\r\n\r\n"
    "{\"error\":\"Unsupported Method: PATCH; (supported: GET PUT DELETE)\"}";
const char reply_405_odd[] =
    "Status: 405 Method Not Allowed\r\nContent-type: application/json\r\n\r\n"
    "{\"error\":\"Unsupported Method: ??X?_LONG_METHOD_NAME_12; (supported: GET)\"}";
// The "uri" member carries the path without the "/cgi-bin/vumoq" prefix of the request.
const char reply_413_zones[] =
    "Status: 413 Request Entity Too Large\r\nContent-type: application/json\r\n\r\n"
    "{\"error\":\"Request body too large.\",\"uri\":\"/api/zones\"}";
const char reply_malformed_zones[] =
    "Status: 400 Bad Request\r\nContent-type: application/json\r\n\r\n"
    "{\"error\":\"Malformed JSON: No JSON object could be decoded.\",\"uri\":\"/api/zones\"}";

struct MemoryFixture : ::testing::Test {
  void SetUp() override {
    static char prog[] = "vumoq";
    static char *argv[] = {prog, nullptr};
    parse_options(1, argv);
    // Set after parse_options so that parsing cannot replace it.
    opts.log_level = 0;
    resources_tree_init();
  }
  // Pairs with resources_tree_init in SetUp, so that each test starts from a newly built tree.
  void TearDown() override { rest_tree_free(); }
};

TEST_F(MemoryFixture, RepliesByteForByte) {
  // The prefix is 19 characters long, so 237 times "x" brings the URI to exactly 256 characters, a
  // length the dispatcher answers with the 414 page.
  const std::string long_uri = "/cgi-bin/vumoq/api/" + std::string(256 - 19, 'x');
  const std::string long_env = "REQUEST_URI=" + long_uri;
  struct Case {
    // A null type or length leaves that parameter out of the request. The length is only what the
    // request announces and may differ from the size of body: one case announces 9 for the 7 bytes
    // of {"a":1} and expects the malformed-JSON reply.
    const char *method, *uri, *type, *length, *body;
    size_t in_chunk;
    RestResult result;
    // Empty for the REST_NO_NODE cases, where the dispatcher writes nothing.
    const char *reply;
  } cases[] = {
      {"GET", "/cgi-bin/vumoq/api/", nullptr, nullptr, "", 0, REST_NO_OUTPUT, page_404},
      {"PUT", "/cgi-bin/vumoq/api", nullptr, nullptr, "", 0, REST_METHOD_NOT_ALLOWED, reply_405_get},
      /* The body is read and decoded before the method is refused, in
       * fragments of every size. */
      {"PUT", "/cgi-bin/vumoq/api", "application/json", "7", "{\"a\":1}", 1, REST_METHOD_NOT_ALLOWED,
       reply_405_get},
      {"PUT", "/cgi-bin/vumoq/api", "application/json", "7", "{\"a\":1}", 3, REST_METHOD_NOT_ALLOWED,
       reply_405_get},
      {"PUT", "/cgi-bin/vumoq/api", "text/plain", "7", "{\"a\":1}", 1, REST_METHOD_NOT_ALLOWED, reply_405_get},
      {"PUT", "/cgi-bin/vumoq/api/zones", "application/json; charset=utf-8", "1", "{", 0, REST_NO_OUTPUT,
       reply_malformed_zones},
      {"PUT", "/cgi-bin/vumoq/api/zones", "application/json", "13", "{\"zones\":[]}x", 5, REST_NO_OUTPUT,
       reply_malformed_zones},
      {"PUT", "/cgi-bin/vumoq/api/zones", "application/json", "9", "{\"a\":1}", 2, REST_NO_OUTPUT,
       reply_malformed_zones},
      {"PUT", "/cgi-bin/vumoq/api/zones", "application/json", nullptr, "", 0, REST_NO_OUTPUT,
       reply_malformed_zones},
      {"GET", "/cgi-bin/vumoq/api/events?x=1", nullptr, nullptr, "", 0, REST_OK_JSON,
       "Content-type: application/json\r\n\r\n"
       "{\"flows\":{\"link\":{\"uri\":\"/api/events/flows\",\"rel\":\"/api/help/events/flows\"}}}"},
      {"GET", long_uri.c_str(), nullptr, nullptr, "", 0, REST_NO_OUTPUT, page_414},
      /* HEAD is answered as GET; any other method text is refused by the
       * resource, named safely whatever its bytes. */
      {"HEAD", "/cgi-bin/vumoq/api/events", nullptr, nullptr, "", 0, REST_OK_JSON, reply_events},
      {"PATCH", "/cgi-bin/vumoq/api/zones", "application/json", "12", "{\"zones\":[]}", 0, REST_METHOD_NOT_ALLOWED,
       reply_405_patch_zones},
      {"\x01\"X\xff_LONG_METHOD_NAME_1234567", "/cgi-bin/vumoq/api", nullptr, nullptr, "", 0,
       REST_METHOD_NOT_ALLOWED, reply_405_odd},
      {"", "/cgi-bin/vumoq/api/nope", nullptr, nullptr, "", 0, REST_NO_NODE, ""},
      /* A body announced above the bound is refused before anything is
       * read; at the bound it is taken (and here found short). */
      {"PUT", "/cgi-bin/vumoq/api/zones", "application/json", "262145", "{\"zones\":[]}", 0, REST_NO_OUTPUT,
       reply_413_zones},
      {"PUT", "/cgi-bin/vumoq/api/zones", "text/plain", "2147483647", "x", 0, REST_NO_OUTPUT, reply_413_zones},
      {"PUT", "/cgi-bin/vumoq/api/zones", "application/json", "262144", "{\"zones\":[]}", 0, REST_NO_OUTPUT,
       reply_malformed_zones},
      {"GET", "/cgi-bin/vumoq/api/events?x=/y", nullptr, nullptr, "", 0, REST_NO_NODE, ""},
  };
  for (const Case &c : cases) {
    std::vector<std::string> texts = {std::string("REQUEST_METHOD=") + c.method,
                                      std::string("REQUEST_URI=") + c.uri};
    if (c.type) texts.push_back(std::string("CONTENT_TYPE=") + c.type);
    if (c.length) texts.push_back(std::string("CONTENT_LENGTH=") + c.length);
    std::vector<const char *> env;
    // Taken only once texts is complete: a later push_back could move the strings and leave these
    // pointers dangling.
    for (const std::string &t : texts) env.push_back(t.c_str());
    // The encoder walks the list until it meets this null pointer.
    env.push_back(nullptr);

    // Shows that the helper replaces the caller's string, even when the reply is empty.
    std::string out = "stale";
    RestResult r = rest_memory_request(env.data(), c.body, strlen(c.body), &out, c.in_chunk);
    EXPECT_EQ(c.result, r) << c.method << " " << c.uri << " " << c.body;
    EXPECT_EQ(std::string(c.reply), out) << c.method << " " << c.uri << " " << c.body;
  }
}

/* A body that is not JSON stays in the input stream for the handler: the
 * dispatcher's look at its first byte must put the byte back. */
TEST_F(MemoryFixture, UndecodedBodyStaysUnread) {
  // No CONTENT_TYPE is given, and the body does not begin like a JSON document.
  const char *env[] = {"REQUEST_METHOD=PUT", "REQUEST_URI=/cgi-bin/vumoq/api", "CONTENT_LENGTH=5", nullptr};
  // 0 delivers the whole request in one read, while 1 and 2 split records and their headers across
  // reads.
  for (size_t chunk : {0u, 1u, 2u}) {
    RestMemoryRequest m(env, "xyzzy", 5, chunk);
    EXPECT_EQ(REST_METHOD_NOT_ALLOWED, rest_handle_request(m.req()));
    EXPECT_EQ(5u, m.unread()) << chunk;
    char buf[8] = {0};
    // All five bytes come from one call even when the connection delivers one byte at a time.
    EXPECT_EQ(5, fastcgi_read(&m.req()->fcgi_req, buf, sizeof buf)) << chunk;
    EXPECT_STREQ("xyzzy", buf);
    EXPECT_EQ(0u, m.unread());
  }
}

/* A refused body is passed over (in pieces, up to 1 MiB) and never taken,
 * and a body longer than announced is read only as far as announced. */
TEST_F(MemoryFixture, BodyReadNoFurtherThanTaken) {
  // Announces far more than any body sent below, so the refusal rests on the announced length.
  const char *big[] = {"REQUEST_METHOD=PUT", "REQUEST_URI=/cgi-bin/vumoq/api", "CONTENT_TYPE=application/json",
                       "CONTENT_LENGTH=300000000", nullptr};
  // The sizes are a tiny body, one exactly at the limit for passing over, and one 10 bytes beyond
  // it.
  for (size_t size : {(size_t)7, (size_t)4 * REST_BODY_MAX, (size_t)4 * REST_BODY_MAX + 10}) {
    std::string body = "{\"a\":1}" + std::string(size - 7, ' ');
    RestMemoryRequest m(big, body.data(), body.size(), 4000);
    EXPECT_EQ(REST_NO_OUTPUT, rest_handle_request(m.req()));
    // Past the limit, 9 bytes remain rather than 10, because one byte beyond the limit is consumed
    // too. The shorter bodies are passed over completely.
    EXPECT_EQ(size > (size_t)4 * REST_BODY_MAX ? 9u : 0u, m.unread()) << size;
    // Position 0 means the reply begins with this status line; the rest is not compared.
    EXPECT_EQ(0u, m.out().find("Status: 413 Request Entity Too Large\r\n")) << size;
  }

  const char *longer[] = {"REQUEST_METHOD=PUT", "REQUEST_URI=/cgi-bin/vumoq/api", "CONTENT_TYPE=application/json",
                          "CONTENT_LENGTH=7", nullptr};
  // Two 7-byte objects are sent but 7 bytes are announced, so the second object must remain
  // unread.
  RestMemoryRequest m2(longer, "{\"a\":1}{\"b\":2}", 14);
  EXPECT_EQ(REST_METHOD_NOT_ALLOWED, rest_handle_request(m2.req()));
  EXPECT_EQ(7u, m2.unread());
}

/* The dispatcher cuts the query off in the parameter's own storage; the
 * caller's texts are copies and stay as they were. */
TEST_F(MemoryFixture, CallerEnvironmentUntouched) {
  // A writable array, so that a cut made in the caller's own text would show in the comparison
  // below.
  char uri[] = "REQUEST_URI=/cgi-bin/vumoq/api?x=1";
  const char *env[] = {"REQUEST_METHOD=GET", uri, nullptr};
  RestMemoryRequest m(env, "", 0);
  EXPECT_EQ(REST_OK_JSON, rest_handle_request(m.req()));
  EXPECT_STREQ("REQUEST_URI=/cgi-bin/vumoq/api?x=1", uri);
  // In the request's copy the parameter now ends where the "?" stood, and query holds the text
  // after it.
  EXPECT_STREQ("/cgi-bin/vumoq/api", fastcgi_find_param("REQUEST_URI", m.req()->fcgi_req.envp));
  EXPECT_STREQ("x=1", m.req()->query);
}

}  // namespace
