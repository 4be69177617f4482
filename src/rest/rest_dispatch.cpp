/* Request dispatch: URI checks, prefix, node lookup, body decoding, method check, result. */
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "fastcgi/fastcgi_param.h"
#include "json/json_util.h"
#include "base/log.h"
#include "base/settings.h"
#include "base/vq_assert.h"
#include "rest/rest_request.h"
#include "rest/rest_output.h"
#include "rest/rest_tree.h"

static const size_t REST_URI_MAX = 255;

int32_t rest_read_stream(RestRequest *req, char **buf) {
  VQ_ASSERT(buf != ((void *)0));
  *buf = nullptr;
  int32_t n = req->content_length;
  if (n == 0) {
    log_error("Zero-length content.\n");
    return 0;
  }
  if (n < 0) return REST_READ_NO_MEMORY;
  char *b = (char *)malloc((size_t)n);
  if (!b) return REST_READ_NO_MEMORY;
  int got = fastcgi_read(&req->fcgi_req, b, n);
  log_verbose("Read %d bytes from input stream, expected %zu.\n", got, (size_t)n);
  if (got < n) {
    log_error("Content too short. (Expected %zu bytes)\n", (size_t)n);
    free(b);
    return REST_READ_SHORT;
  }
  *buf = b;
  return n;
}

void rest_read_json_data(RestRequest *req) {
  VQ_ASSERT(req->json_in == ((void *)0));
  char *buf = nullptr;
  int32_t n = rest_read_stream(req, &buf);
  if (n == 0) {
    VQ_ASSERT(buf == ((void *)0));
    return;
  }
  if (n < 0) return;
  json_error_t err;
  req->json_in = json_loadb(buf, (size_t)n, JSON_REJECT_DUPLICATES, &err);
  if (!req->json_in) log_error("Json decode error: %s\n", err.text);
  free(buf);
}

void rest_free_json_data(RestRequest *req) {
  VQ_ASSERT(req->json_in != ((void *)0));
  json_decref(req->json_in);
  req->json_in = nullptr;
}

/* A refused body is passed over in a small buffer, up to 1 MiB (the most
 * nginx passes by default): a web server that finds its request unread
 * when the connection closes may take the reset for a failure and lose the
 * reply. A longer body is left for the connection's close. */
static const int32_t REST_DISCARD_MAX = 4 * REST_BODY_MAX;

static void discard_body(RestRequest *req) {
  char buf[1024];
  /* One byte more, so that a body of exactly the most takes its end record
   * along. */
  int32_t left = REST_DISCARD_MAX + 1;
  fastcgi_flush(req->fcgi_req.out);
  while (left > 0) {
    int n = fastcgi_read(&req->fcgi_req, buf, left < (int32_t)sizeof buf ? (int)left : (int)sizeof buf);
    if (n <= 0) break;
    left -= n;
  }
}

static bool is_json_body(RestRequest *req) {
  const char *type = fastcgi_get_param("CONTENT_TYPE", req->fcgi_req.envp);
  if (strncasecmp(type, "application/json", 16) == 0 && (type[16] == 0 || type[16] == ';')) return true;
  if (req->content_length == 0) return false;
  int c = fastcgi_getc(&req->fcgi_req);
  if (c == EOF) return false;
  fastcgi_ungetc(&req->fcgi_req, c);
  return c == '{';
}

static void check_req_sanity(RestRequest *req, RestResult result) {
  if (result == REST_OK_JSON || result == REST_BAD_REQUEST)
    VQ_ASSERT(req->json_out != ((void *)0));
  else
    VQ_ASSERT(req->json_out == ((void *)0));
}

void rest_handle_result(RestRequest *req, RestResult result, uint32_t node_flags) {
  switch (result) {
    case REST_CUT_SHORT:
    case REST_OK:
    case REST_NO_NODE:
    case REST_NO_OUTPUT:
    case REST_RESERVED_2:
    case REST_RESERVED_3:
    case REST_RESERVED_4:
      break;
    case REST_OK_JSON:
      rest_output_json(req);
      break;
    case REST_INVALID_REQUEST:
      rest_output_not_found(req);
      break;
    case REST_METHOD_NOT_ALLOWED:
      rest_output_method_not_allowed(req, node_flags);
      break;
    case REST_SERVER_ERROR:
      rest_output_server_error(req, "Server error returned by handler\n");
      break;
    case REST_BAD_INPUT:
      VQ_ASSERT(req->json_out == ((void *)0));
      req->json_out = json_error_string("Invalid input.");
      /* fall through */
    case REST_BAD_REQUEST:
      rest_output_bad_request_json(req);
      break;
    default:
      if (result < 0) break;
      log_error("rest_handle_result: Unknown result code %d\n", result);
      rest_output_server_error(req, "Unhandled error/return code\n");
  }
}

RestResult rest_handle_request(RestRequest *req) {
  char *uri = (char *)fastcgi_get_param("REQUEST_URI", req->fcgi_req.envp);
  char *last_slash = strrchr(uri, '/');
  if (uri[0] != '/' || last_slash[1] == 0) return rest_output_not_found(req);

  /* The query is cut off in the parameter's own storage, so later readers of
   * REQUEST_URI see the URI without it. */
  char *q = strchr(last_slash, '?');
  if (q) {
    *q = 0;
    req->query = q + 1;
  } else {
    req->query = nullptr;
  }

  const char *method_text = req->method_text;
  int method = req->method;

  if (strlen(uri) > REST_URI_MAX) {
    log_notice("Request too long: %s %s\n", method_text, uri);
    return rest_output_uri_too_long(req);
  }

  log_verbose("Stripping %s from %s.\n", opts.uri_prefix, uri);
  VQ_ASSERT(opts.uri_prefix_len == strlen(opts.uri_prefix));
  if (strncmp(uri, opts.uri_prefix, opts.uri_prefix_len) == 0) {
    VQ_ASSERT(strlen(uri) >= strlen(opts.uri_prefix));
    req->path = uri + opts.uri_prefix_len;
  } else {
    log_error("URI doesn't contain the prefix %s.\n", opts.uri_prefix);
    req->path = uri;
  }

  /* The prefix may have eaten the path's only "/"; then there is no node. */
  char *split = strrchr(req->path, '/');
  RestNode *node = nullptr;
  if (split) {
    *split = 0;
    /* Only POST creates nodes; a method without a bit of its own (PATCH,
     * OPTIONS, ...) finds the resource as GET does and is then refused by
     * the method check, so that it cannot pass for an unknown path. */
    node = rest_node_find(req->path, split + 1, method ? method : REST_GET);
    *split = '/';
  }
  if (!node) {
    log_notice("Node not found for %s %s\n", method_text, uri);
    return REST_NO_NODE;
  }

  RestHandler handler = node->handler_fn ? node->handler_fn : rest_handler_default_get;
  bool body_decoded = false;
  if (!(node->flags & REST_NODE_NO_BODY) && req->content_length > REST_BODY_MAX) {
    /* Decided from the announced length alone: nothing of the body is
     * held, however long it is. A body longer than announced is read only
     * up to the announced length. */
    log_warning("Request body too large: %s %s, content length %d\n", method_text, uri,
                (int)req->content_length);
    RestResult r = rest_output_too_large(req);
    discard_body(req);
    if (node->next == node) rest_node_free(node);
    return r;
  }
  if (!(node->flags & REST_NODE_NO_BODY) && is_json_body(req)) {
    rest_read_json_data(req);
    if (!req->json_in) {
      RestResult r = rest_output_bad_request_msg(req, "Malformed JSON: No JSON object could be decoded.");
      if (node->next == node) rest_node_free(node);
      return r;
    }
    body_decoded = true;
  }

  RestResult result;
  if (!(node->flags & (uint32_t)method)) {
    log_warning("Method %s forbidden for %s\n", method_text, uri);
    result = REST_METHOD_NOT_ALLOWED;
  } else {
    log_debug("%s %s, content length %d, handling node %s/%s\n", method_text, uri,
              (int)req->content_length, node->parent_path, node->name);
    result = handler(req, node);
    check_req_sanity(req, result);
    log_debug("Node handler returned %d\n", result);
  }

  if (body_decoded) rest_free_json_data(req);

  uint32_t flags = node->flags;
  if (result <= 4)
    rest_node_move_front(node);
  else if (node->next == node)
    rest_node_free(node);

  rest_handle_result(req, result, flags);

  if (req->json_out) {
    json_decref(req->json_out);
    req->json_out = nullptr;
  }
  req->error_text = nullptr;
  return result;
}
