/* Default listing of a node's children as links, and the links it is made of. */
#include <stdio.h>
#include <string.h>

#include "json/json_util.h"
#include "base/log.h"
#include "base/vq_assert.h"
#include "rest/rest_request.h"
#include "rest/rest_output.h"
#include "rest/rest_tree.h"

// Skips the first four bytes of `uri` without checking that they are "/api", and puts the rest
// behind "/api/help". A `uri` shorter than four bytes gives "/api/help" alone.
void rest_uci_linkrel(char *linkrel, size_t size, const char *uri) {
  VQ_ASSERT(linkrel != ((void *)0));
  VQ_ASSERT(size >= 256);
  /* A link of a path near the bound is cut to the buffer. */
  int n = snprintf(linkrel, size, "/api/%s%s", "help", strlen(uri) >= 4 ? uri + 4 : "");
  VQ_ASSERT(n >= 0);
}

// The caller owns the object returned. The joined path is cut at 255 bytes, and the link is made
// from the cut path.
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

RestResult rest_handler_default_get(RestRequest *req, RestNode *node) {
  int method = req->method;
  log_verbose("Default REST handler invoked, node %s/%s\n", node->parent_path, node->name);
  switch (method) {
    case REST_GET: {
      json_t *root = json_object();
      VQ_ASSERT(root != ((void *)0));
      RestNode *child = nullptr;
      while (rest_get_next_child(node, &child))
        if (!(child->flags & REST_NODE_UNLISTED))
          json_object_set_new(root, child->name, json_api(child->parent_path, child->name));
      // Ownership passes to the request: rest_handle_request releases `json_out` once the answer
      // is written.
      req->json_out = root;
      return REST_OK_JSON;
    }
    // Reached only when a node without its own handler has the method's bit set, since dispatch
    // checks the flags first. `json_out` stays null, as check_req_sanity demands for this result.
    case REST_PUT:
    case REST_POST:
    case REST_DELETE:
      return REST_METHOD_NOT_ALLOWED;
    default:
      return REST_NO_NODE;
  }
}
