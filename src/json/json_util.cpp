/* Small JSON helpers: error objects, link objects, text members. */
#include "json/json_util.h"

#include <stdio.h>
#include <string.h>

#include "main/vq_assert.h"
#include "rest/rest.h"

json_t *json_error_string(const char *errstr) {
  json_t *root = json_object();
  VQ_ASSERT(json_object_set_new(root, "error", json_string(errstr)) == 0);
  return root;
}

json_t *json_invalid_method(const char *method, uint32_t methods) {
  /* Room for a method name of up to 24 characters with all four methods
   * listed (79 characters). */
  char buf[96];
  size_t len = (size_t)snprintf(buf, sizeof buf, "Unsupported Method: %s; (supported:", method);
  if (len >= sizeof buf) len = sizeof buf - 1;
  static const struct {
    uint32_t bit;
    const char *name;
  } names[] = {{REST_GET, " GET"}, {REST_PUT, " PUT"}, {REST_POST, " POST"}, {REST_DELETE, " DELETE"}};
  for (const auto &n : names) {
    if (!(methods & n.bit)) continue;
    switch (n.bit) {
      case REST_GET: VQ_ASSERT(strcmp(method, "GET") != 0); break;
      case REST_PUT: VQ_ASSERT(strcmp(method, "PUT") != 0); break;
      case REST_POST: VQ_ASSERT(strcmp(method, "POST") != 0); break;
      default: VQ_ASSERT(strcmp(method, "DELETE") != 0); break;
    }
    len += (size_t)snprintf(buf + len, sizeof buf - len, "%s", n.name);
    if (len >= sizeof buf) len = sizeof buf - 1;
  }
  snprintf(buf + len, sizeof buf - len, ")");
  return json_error_string(buf);
}

json_t *json_link(const char *uri, const char *linkrel) {
  VQ_ASSERT(uri != ((void *)0));
  json_t *links = json_object();
  VQ_ASSERT(links != ((void *)0));
  VQ_ASSERT(json_object_set_new(links, "uri", json_string(uri)) == 0);
  VQ_ASSERT(json_object_set_new(links, "rel", json_string(linkrel)) == 0);
  return links;
}

json_t *json_api(const char *parent_uri, const char *name) {
  VQ_ASSERT(parent_uri != ((void *)0));
  VQ_ASSERT(name != ((void *)0));
  char uri[256];
  snprintf(uri, sizeof uri, "%s/%s", parent_uri, name);
  json_t *api = json_object();
  VQ_ASSERT(api != ((void *)0));
  char rel[256];
  rest_uci_linkrel(rel, sizeof rel, uri);
  json_object_set_new(api, "link", json_link(uri, rel));
  return api;
}

int json_set_text(json_t *obj, const char *key, const char *text) {
  if (!text) return -1;
  json_t *s = json_string(text); /* NULL for text that is not UTF-8 */
  if (!s) return -1;
  return json_object_set_new(obj, key, s);
}

int json_set_textn(json_t *obj, const char *key, const char *text, size_t len) {
  json_t *s = json_stringn(text, len); /* NULL for text that is not UTF-8 */
  if (!s) return -1;
  return json_object_set_new(obj, key, s);
}
