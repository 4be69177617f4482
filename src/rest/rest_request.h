/* REST framework: the request, result codes, resource nodes and the
 * dispatcher that runs a request to its reply.
 * Failures: a RestResult, from the handler through the dispatcher to the
 * front end; the store's failure is read from the store (redis_io_failed) and
 * answered with rest_store_failure. */
#ifndef VUMOQ_REST_REQUEST_H
#define VUMOQ_REST_REQUEST_H

#include <jansson.h>
#include <stddef.h>
#include <stdint.h>

#include "fastcgi/fastcgi_request.h"

/* Method bits: the request method as read, and the methods a node allows. */
enum {
  REST_GET = 0x1,
  REST_PUT = 0x2,
  REST_POST = 0x4,
  REST_DELETE = 0x8,
};

/* Node flags beyond the method bits. */
enum {
  REST_NODE_HIDDEN = 0x10,
  /* Found as any node, but left out of its parent's default listing. */
  REST_NODE_UNLISTED = 0x20,
  REST_NODE_BUILTIN = 0x40,
  REST_NODE_SUBTREE = 0x100,
  REST_NODE_NO_BODY = 0x200,
  /* The flags a node created from a template takes over: all but
   * REST_NODE_BUILTIN and REST_NODE_UNLISTED (no built-in unlisted node
   * takes POST or answers a subtree, so none is a template). */
  REST_NODE_INHERITED = 0x39f,
};

/* What a handler tells the dispatcher to send, and what the dispatcher
 * tells the front end: the one way the REST layers report how a request
 * ended. */
enum RestResult : int {
  /* A streamed reply that failed after its first byte: nothing more can be
   * said in it, so the front end ends the connection without ending the
   * request (the client sees a broken reply, not a shorter whole one). */
  REST_CUT_SHORT = -1,
  REST_OK = 0,
  REST_OK_JSON = 1,
  /* 2 to 4 carry no meaning of their own: answered as REST_OK. */
  REST_RESERVED_2 = 2,
  REST_RESERVED_3 = 3,
  REST_RESERVED_4 = 4,
  REST_NO_NODE = 5,
  REST_INVALID_REQUEST = 6,
  REST_METHOD_NOT_ALLOWED = 7,
  REST_NO_OUTPUT = 8,
  REST_SERVER_ERROR = 9,
  REST_BAD_INPUT = 11,
  REST_BAD_REQUEST = 12,
};

struct RedisIo;

/* One request, from accept to finish: what its handler is given to work
 * with. The front end's record is process-wide and reused. */
struct RestRequest {
  FastcgiRequest fcgi_req; /* parameters, body and the reply's streams */
  RedisIo *store;          /* the store connection the request's commands go over; not owned */
  /* Read once, as the request arrives (rest_request_begin). */
  int method;               /* REST_GET (HEAD too), REST_PUT, REST_POST, REST_DELETE, or 0 for another */
  const char *method_text;  /* REQUEST_METHOD as sent ("" when missing); points into the parameters */
  int32_t content_length;   /* CONTENT_LENGTH as strtol reads it in 32 bits, 0 when missing */
  long long deadline_ms;   /* monotonic ms by which a listing must be read (0: none) */
  json_t *json_in;        /* decoded body; owned, released by the dispatcher */
  json_t *json_out;       /* reply document; owned, written and released by the dispatcher */
  char *path;             /* URI after the prefix, without query; points into REQUEST_URI */
  char *query;            /* text after "?", or NULL; points into REQUEST_URI */
  const char *error_text; /* detail for the 500 page; static text, cleared per request */
};

struct RestNode;
/* The one handler signature shared by every resource. */
typedef RestResult (*RestHandler)(RestRequest *req, RestNode *node);

struct RestNode {
  RestNode *next, *prev;
  const char *name;
  const char *parent_path;
  uint32_t flags;
  RestHandler handler_fn; /* NULL: the default listing */
  uintptr_t handler_arg;  /* opaque; the debug rows carry their command slot */
};

/* ---- request context (rest_request.cpp) ---- */

/* Reads the method and the content length of the request's parameters
 * into `method`, `method_text` and `content_length`: the method bit of
 * REQUEST_METHOD (exact, case-sensitive; HEAD counts as GET), 0 for any
 * other; CONTENT_LENGTH as strtol base 10 (32-bit long), 0 when missing. */
void rest_request_begin(RestRequest *req);

/* ---- dispatch (rest_dispatch.cpp) ---- */

RestResult rest_handle_request(RestRequest *req);
/* The largest request body taken (FASTCGI_BODY_MAX, which the CGI relay
 * applies before it connects). */
static const int32_t REST_BODY_MAX = FASTCGI_BODY_MAX;
/* Reads CONTENT_LENGTH bytes into a new malloc'd buffer (*buf, caller frees).
 * Returns the count, 0 (no buffer), or one of the failures below. */
int32_t rest_read_stream(RestRequest *req, char **buf);
enum {
  REST_READ_NO_MEMORY = -12, /* -ENOMEM: a negative length, or no memory for the body */
  REST_READ_SHORT = -22,     /* -EINVAL: fewer bytes came than announced */
};
void rest_read_json_data(RestRequest *req);
void rest_free_json_data(RestRequest *req);
/* Maps a result onto its response (the result table). */
void rest_handle_result(RestRequest *req, RestResult result, uint32_t node_flags);


#endif
