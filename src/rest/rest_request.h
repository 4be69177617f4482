/* REST framework: request context, result codes, resource nodes, dispatcher and writers. */
#ifndef VUMOQ_REST_H
#define VUMOQ_REST_H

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

/* What a handler tells the dispatcher to send. */
typedef int RestResult;
enum {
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
  long long deadline_ms;   /* monotonic ms by which a listing must be read (0: none) */
  json_t *json_in;        /* decoded body; owned, released by the dispatcher */
  json_t *json_out;       /* reply document; owned, written and released by the dispatcher */
  char *path;             /* URI after the prefix, without query; points into REQUEST_URI */
  char *query;            /* text after "?", or NULL; points into REQUEST_URI */
  const char *error_text; /* detail for the 500 page; static text, cleared per request */
  int cut_short;          /* a streamed reply failed after its first byte: the front end
                             drops the connection instead of ending the request */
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

/* Method bit of REQUEST_METHOD (exact, case-sensitive; HEAD counts as GET); 0 for any other.
 * `text`, if given, receives the parameter ("" when missing). */
int rest_get_method(RestRequest *req, const char **text);
static inline int rest_get_method(RestRequest *req) { return rest_get_method(req, nullptr); }
/* CONTENT_LENGTH as strtol base 10 (32-bit long), 0 when missing. */
int32_t rest_get_content_length(RestRequest *req);

/* ---- resource tree (rest_tree.cpp) ---- */

extern RestNode node_list; /* anchor of the circular list */

/* Links `count` built-in nodes, which stay the caller's, into an empty tree. */
int rest_tree_init(RestNode *nodes, size_t count);
void rest_tree_free(void);
void rest_node_free(RestNode *node);
RestNode *rest_get_next(RestNode *node);
RestNode *rest_node_find(const char *parent_path, const char *name, int method);
/* Returns a node not yet linked into any list, or NULL. Caller owns it. */
RestNode *rest_node_create(const char *path, const char *name, const RestNode *tmpl);
int rest_get_next_child(const RestNode *parent, RestNode **cursor);
/* Compares `count` characters of `pattern` ("#" matches a decimal number)
 * with `subject`; 0 for a match. `count` may include the pattern's
 * terminator but must not reach past it. *extra (if given) gets the subject
 * characters matched beyond one per pattern character. */
int rest_path_match(const char *pattern, const char *subject, size_t count, size_t *extra);
/* Moves a node to the front of node_list (linking it if it was in none). */
void rest_node_move_front(RestNode *node);

/* ---- dispatch (rest_dispatch.cpp) ---- */

RestResult rest_handle_request(RestRequest *req);
/* The largest request body taken, in bytes. A full zones PUT (257 zones,
 * every name byte escaped, every number at its widest) is about 129 KB;
 * the bound is twice that, and a body announced above it is refused
 * unread, so no client can make the daemon hold more. */
static const int32_t REST_BODY_MAX = 256 * 1024;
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

/* ---- writers (rest_output.cpp); all but rest_output_json return REST_NO_OUTPUT ----
 * Each writes one whole reply: its header block, closed, and its body. */

/* The header of a 200 JSON reply, for handlers that stream their document. */
void rest_output_json_header(FastcgiStream *out);
/* json_out as a 200 reply. */
void rest_output_json(RestRequest *req);
/* json_out as a 400 reply. */
RestResult rest_output_bad_request_json(RestRequest *req);
/* `doc` as a 503 reply. */
RestResult rest_output_unavailable_json(RestRequest *req, const json_t *doc);
/* 400 with {"error":"Invalid request.","uri":path}. */
RestResult rest_output_bad_request(RestRequest *req);
/* 400 with {"error":message,"uri":path}. */
RestResult rest_output_bad_request_msg(RestRequest *req, const char *message);
/* 413 with {"error":"Request body too large.","uri":path}. */
RestResult rest_output_too_large(RestRequest *req);
RestResult rest_output_not_found(RestRequest *req);
RestResult rest_output_method_not_allowed(RestRequest *req, uint32_t methods);
RestResult rest_output_uri_too_long(RestRequest *req);
RestResult rest_output_server_error(RestRequest *req, const char *message);
/* What a handler returns when the store failed it: the 500 page with the
 * detail `detail`. Whatever the handler built goes with its holders. */
RestResult rest_store_failure(RestRequest *req, const char *detail = "Redis error");
/* New object {"error": "Unsupported Method: M; (supported: ...)"}. Caller owns it. */
json_t *json_invalid_method(const char *method, uint32_t methods);
/* Writes the compact serialisation of `doc` to `out` as it is produced. */
void rest_write_json(FastcgiStream *out, const json_t *doc);
/* A streaming JSON writer into a FastCGI stream: the sink that joins the
 * two, which know nothing of each other. */
struct JsonStream;
void json_stream_init_fastcgi(JsonStream *s, FastcgiStream *out);

/* ---- default listing (rest_default.cpp) ---- */

RestResult rest_handler_default_get(RestRequest *req, RestNode *node);
void rest_uci_linkrel(char *linkrel, size_t size, const char *uri);
/* New object {"link": {"uri": parent_uri/name, "rel": ...}}. Caller owns it. */
json_t *json_api(const char *parent_uri, const char *name);

#endif
