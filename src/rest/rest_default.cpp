/* Default listing of a node's children as links, and query-string utilities. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "json/json_util.h"
#include "main/log.h"
#include "main/vq_assert.h"
#include "rest/rest.h"

RestResult rest_handler_default_get(RestRequest *req, RestNode *node) {
  int method = rest_get_method(req);
  log_verbose("Default REST handler invoked, node %s/%s\n", node->parent_path, node->name);
  switch (method) {
    case REST_GET: {
      json_t *root = json_object();
      VQ_ASSERT(root != ((void *)0));
      RestNode *child = nullptr;
      while (rest_get_next_child(node, &child))
        json_object_set_new(root, child->name, json_api(child->parent_path, child->name));
      req->json_out = root;
      return REST_OK_JSON;
    }
    case REST_PUT:
    case REST_POST:
    case REST_DELETE:
      return REST_METHOD_NOT_ALLOWED;
    default:
      return REST_NO_NODE;
  }
}

void rest_uci_linkrel(char *linkrel, size_t size, const char *uri) {
  VQ_ASSERT(linkrel != ((void *)0));
  VQ_ASSERT(size >= 256);
  snprintf(linkrel, size, "/api/%s%s", "help", strlen(uri) >= 4 ? uri + 4 : "");
}

const char *uri_param_find(const char *query, const char *param_name, size_t *len) {
  VQ_ASSERT(param_name != ((void *)0));
  VQ_ASSERT(len != ((void *)0));
  *len = 0;
  if (!query) return nullptr;
  size_t n = strlen(param_name);
  const char *p = query;
  for (;;) {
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
