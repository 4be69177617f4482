/* Fuzz target: reading and decoding a JSON request body, and writing the document back out. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "fuzz/fuzz_common.h"
#include "rest/rest_request.h"
#include "rest/rest_output.h"
#include "rest/rest_memory.h"

/* Input: one control byte, then the body. The control byte's low four
 * bits give the size of the fragments in which the input stream hands the
 * body over, as a peer's records would (0: all at once); bits 4 and 5 say
 * whether CONTENT_LENGTH tells the truth (0, 3), claims more bytes than
 * come (1) or fewer (2), by 1 to 4 bytes (bits 6 and 7). */

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_settings_quiet();
  return 0;
}

static json_t *decode(const uint8_t *data, size_t size) {
  json_error_t err;
  return json_loadb((const char *)data, size, JSON_REJECT_DUPLICATES, &err);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  uint8_t control = data[0];
  const uint8_t *body = data + 1;
  size_t body_len = size - 1;
  size_t chunk = control & 0x0f;
  size_t lie = 1 + (control >> 6);
  int mode = (control >> 4) & 3;
  size_t claimed = body_len;
  if (mode == 1) claimed = body_len + lie;
  if (mode == 2) claimed = body_len >= lie ? body_len - lie : body_len;

  std::string length = "CONTENT_LENGTH=" + std::to_string(claimed);
  const char *env[] = {"REQUEST_METHOD=PUT", "REQUEST_URI=/cgi-bin/vumoq/api/zones",
                       "CONTENT_TYPE=application/json", length.c_str(), nullptr};
  RestMemoryRequest m(env, body, body_len, chunk);
  RestRequest *req = m.req();

  {
    /* The reading step on its own: exactly the announced bytes, or
     * nothing at all when fewer come. */
    RestMemoryRequest raw(env, body, body_len, chunk);
    char *buf = reinterpret_cast<char *>(1);
    int32_t n = rest_read_stream(raw.req(), &buf);
    if (claimed == 0) {
      FUZZ_CHECK(n == 0 && buf == nullptr);
    } else if (claimed > body_len) {
      FUZZ_CHECK(n == REST_READ_SHORT && buf == nullptr);
    } else {
      FUZZ_CHECK(n == (int32_t)claimed && buf != nullptr);
      FUZZ_CHECK(memcmp(buf, body, claimed) == 0);
    }
    free(buf);
  }

  rest_read_json_data(req);
  if (claimed > body_len) {
    /* A body shorter than announced is refused whole, never decoded from
     * what came plus whatever the buffer held. */
    FUZZ_CHECK(req->json_in == nullptr);
    FUZZ_CHECK(m.unread() == 0);
    return 0;
  }
  /* Exactly the announced bytes are read; the rest stays in the stream. */
  FUZZ_CHECK(m.unread() == (claimed ? body_len - claimed : body_len));

  /* Only an object or an array is taken, with no repeated member names,
   * and the fragments add up to the body: decoding the announced bytes
   * directly gives the same document. */
  json_t *strict = claimed ? decode(body, claimed) : nullptr;
  json_t *in = req->json_in;
  FUZZ_CHECK((in == nullptr) == (strict == nullptr || !(json_is_object(strict) || json_is_array(strict))));
  if (!in) {
    json_decref(strict);
    return 0;
  }
  FUZZ_CHECK(json_equal(strict, in));
  json_decref(strict);

  /* The reply writer's serialisation of the document reads back as the
   * same document. */
  rest_write_json(req->fcgi_req.out, in);
  const std::string &text = m.out();
  json_t *back = decode((const uint8_t *)text.data(), text.size());
  FUZZ_CHECK(back != nullptr);
  FUZZ_CHECK(json_equal(back, in));
  json_decref(back);

  rest_free_json_data(req);
  FUZZ_CHECK(req->json_in == nullptr);
  return 0;
}
