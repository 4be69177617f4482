/* Fuzz target: query-string decoding as the handlers do it, and the parameter search. */
#include <stdint.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <vector>

#include "fuzz/fuzz_common.h"
#include "rest/rest_request.h"
#include "rest/rest_query.h"

/* Input: a parameter name on the first line, the raw query string after
 * it. The name is searched in the decoded query, as the handlers search
 * theirs, and in the raw text too. */

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_settings_quiet();
  return 0;
}

/* Where the search must land: the first parameter start (the text's
 * start or just after an "&") where the name, in any case, and an "="
 * follow. */
static const char *expected_value(const char *text, const char *name) {
  size_t n = strlen(name);
  size_t len = strlen(text);
  for (size_t start = 0; start <= len;) {
    if (len - start >= n + 1 && strncasecmp(text + start, name, n) == 0 && text[start + n] == '=')
      return text + start + n + 1;
    const char *amp = (const char *)memchr(text + start, '&', len - start);
    if (!amp) break;
    start = (size_t)(amp - text) + 1;
  }
  return nullptr;
}

static void check_search(const char *text, const char *name) {
  size_t len = 12345;
  const char *v = uri_param_find(text, name, &len);
  FUZZ_CHECK(v == expected_value(text, name));
  if (!v) {
    FUZZ_CHECK(len == 0);
    return;
  }
  /* The value runs to the next "&" or the end, and no further. */
  FUZZ_CHECK(len <= strlen(v));
  FUZZ_CHECK(memchr(v, '&', len) == nullptr);
  FUZZ_CHECK(v[len] == '&' || v[len] == 0);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<std::string> f = fuzz_split_lines(data, size, 1);
  if (f.size() < 2) return 0;
  const std::string &name = f[0];
  std::string query = f[1]; /* the request's text; decoding must leave it as it was */
  const std::string before = query;

  check_search(query.c_str(), name.c_str());

  /* The handlers' way: RestQuery decodes the whole query,
   * then searches and terminates values in its copy. */
  RestRequest req;
  memset(&req, 0, sizeof req);
  req.query = &query[0];
  {
    RestQuery q(&req);
    FUZZ_CHECK(q.get() != nullptr);
    std::string decoded(q.get()); /* up to a decoded %00, as the handlers see it */
    check_search(decoded.c_str(), name.c_str());

    size_t len = 0;
    const char *expect = uri_param_find(decoded.c_str(), name.c_str(), &len);
    char *v = q.param(name.c_str());
    FUZZ_CHECK((v == nullptr) == (expect == nullptr));
    if (v) {
      FUZZ_CHECK(v - q.get() == expect - decoded.c_str());
      FUZZ_CHECK(strlen(v) == len);
      FUZZ_CHECK(memcmp(v, expect, len) == 0);
    }
  }
  FUZZ_CHECK(query == before);

  /* Without a query there is nothing to find. */
  RestRequest none;
  memset(&none, 0, sizeof none);
  RestQuery empty(&none);
  FUZZ_CHECK(empty.get() == nullptr);
  FUZZ_CHECK(empty.param(name.c_str()) == nullptr);
  return 0;
}
