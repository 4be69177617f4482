/* Query-string utilities: finding a parameter and percent-decoding. */
#include "rest/rest_query.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "base/log.h"
#include "base/vq_assert.h"

// Looks up query parameters and percent-decodes text. RestQuery decodes the whole query once into
// its own buffer, and param() then searches that copy with uri_param_find, so the request's query
// string is left unmodified. A missing query leaves the copy null, which the lookup reports as an
// absent parameter.
const char *uri_param_find(const char *query, const char *param_name, size_t *len) {
  VQ_ASSERT(param_name != ((void *)0));
  VQ_ASSERT(len != ((void *)0));
  *len = 0;
  if (!query) return nullptr;
  size_t n = strlen(param_name);
  const char *p = query;
  for (;;) {
    // The match must start a parameter and end at "=", so looking for "a" skips "ab=1" and goes on
    // after the next "&".
    if (strncasecmp(p, param_name, n) == 0 && p[n] == '=') {
      const char *v = p + n + 1;
      const char *amp = strchr(v, '&');
      *len = amp ? (size_t)(amp - v) : strlen(v);
      return v;
    }
    const char *amp = strchr(p, '&');
    if (!amp) return nullptr;
    p = amp + 1;
  }
}

static int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

size_t uri_unescape(char *out, const char *in, size_t len) {
  size_t n = 0;
  size_t i = 0;
  while (i < len) {
    unsigned char c = (unsigned char)in[i];
    int hi, lo;
    // Both digits must lie within len, so a trailing "%4" is copied as it is. "%2F" gives 2 and
    // 15, which combine to 0x2F, "/".
    if (c == '%' && len - i > 2 && (hi = hex_value((unsigned char)in[i + 1])) >= 0 &&
        (lo = hex_value((unsigned char)in[i + 2])) >= 0) {
      c = (unsigned char)(hi << 4 | lo);
      i += 3;
    } else {
      i++;
    }
    out[n++] = (char)c;
  }
  out[n] = 0;
  return n;
}

RestQuery::RestQuery(const RestRequest *req) : text_(nullptr) {
  if (!req->query) return;
  size_t len = strlen(req->query);
  /* The dispatcher refuses request lines that would not fit; the heap is
   * only for callers that bypass it. */
  text_ = len < sizeof inline_ ? inline_ : (char *)malloc(len + 1);
  // A failed allocation looks the same as having no query.
  if (!text_) return;
  uri_unescape(text_, req->query, len);
  log_debug("param_unescaped=%s\n", text_);
}

RestQuery::~RestQuery() {
  if (text_ != inline_) free(text_);
}

char *RestQuery::param(const char *name) {
  size_t len = 0;
  char *v = (char *)uri_param_find(text_, name, &len);
  if (v) v[len] = 0;
  return v;
}
