/* Query-string utilities: finding a parameter and percent-decoding.
 * Nothing fails: a missing parameter is NULL. */
#ifndef VUMOQ_REST_QUERY_H
#define VUMOQ_REST_QUERY_H

#include <stddef.h>

#include "rest/rest_request.h"

/* Value of the first parameter `param_name` (case-insensitive) in `query`,
 * not terminated; its length goes to *len. NULL when absent. */
const char *uri_param_find(const char *query, const char *param_name, size_t *len);

/* Percent-decodes the `len` bytes at `in` into `out`, which has room for
 * len + 1 bytes: "%" and two hex digits (either case) become that byte,
 * every other byte ("+" and a "%" without two hex digits after it
 * included) is copied. The same bytes as curl_easy_unescape gives. Returns
 * the decoded length and terminates `out`; a "%00" decodes to a NUL byte
 * that the length counts, so the text as a C string ends there. */
size_t uri_unescape(char *out, const char *in, size_t len);

/* Decoded copy of the request's query string (uri_unescape), held in the
 * object itself unless the query is longer than the request line allows.
 * Empty (get() == NULL) without a query. */
class RestQuery {
 public:
  explicit RestQuery(const RestRequest *req);
  ~RestQuery();
  RestQuery(const RestQuery &) = delete;
  RestQuery &operator=(const RestQuery &) = delete;
  char *get() const { return text_; }
  /* Finds `name` and terminates its value in the decoded copy; NULL when absent. */
  char *param(const char *name);

 private:
  char *text_;
  char inline_[256];
};

#endif
