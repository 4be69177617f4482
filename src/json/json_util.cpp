/* Small JSON helpers: error objects, link objects, text members. */
#include "json/json_util.h"

#include <stdio.h>
#include <string.h>

#include "base/vq_assert.h"

json_t *json_error_string(const char *errstr) {
  json_t *root = json_object();
  VQ_ASSERT(json_object_set_new(root, "error", json_string(errstr)) == 0);
  return root;
}

json_t *json_link(const char *uri, const char *linkrel) {
  VQ_ASSERT(uri != ((void *)0));
  json_t *links = json_object();
  VQ_ASSERT(links != ((void *)0));
  VQ_ASSERT(json_object_set_new(links, "uri", json_string(uri)) == 0);
  VQ_ASSERT(json_object_set_new(links, "rel", json_string(linkrel)) == 0);
  return links;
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
