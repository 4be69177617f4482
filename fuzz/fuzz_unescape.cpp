/* Fuzz target: the daemon's percent-decoder gives the same bytes as libcurl's curl_easy_unescape. */
#include <curl/curl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "fuzz/fuzz_common.h"
#include "rest/rest_request.h"
#include "rest/rest_query.h"

static CURL *handle;

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  curl_global_init(CURL_GLOBAL_NOTHING);
  handle = curl_easy_init();
  FUZZ_CHECK(handle != nullptr);
  return 0;
}

static void compare(const char *in, size_t len) {
  int curl_len = -1;
  char *want = curl_easy_unescape(handle, in, (int)len, &curl_len);
  FUZZ_CHECK(want != nullptr);
  char *got = (char *)malloc(len + 1);
  FUZZ_CHECK(got != nullptr);
  size_t n = uri_unescape(got, in, len);
  FUZZ_CHECK(curl_len >= 0 && n == (size_t)curl_len);
  FUZZ_CHECK(memcmp(got, want, n + 1) == 0); /* the terminator too */
  free(got);
  curl_free(want);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 1 << 16) return 0;
  /* Counted: every byte, NULs included, as the decoder takes them
   * (libcurl reads a length of 0 as "up to the terminator"). */
  if (size > 0) compare((const char *)data, size);
  /* As the handlers call it, on a terminated query: libcurl's length 0
   * means "up to the terminator". */
  char *text = (char *)malloc(size + 1);
  FUZZ_CHECK(text != nullptr);
  memcpy(text, data, size);
  text[size] = 0;
  size_t len = strlen(text);
  if (len > 0) {
    char *want = curl_easy_unescape(handle, text, 0, nullptr);
    FUZZ_CHECK(want != nullptr);
    RestRequest req;
    memset(&req, 0, sizeof req);
    req.query = text;
    RestQuery q(&req);
    FUZZ_CHECK(q.get() != nullptr && strcmp(q.get(), want) == 0);
    curl_free(want);
  }
  free(text);
  return 0;
}
