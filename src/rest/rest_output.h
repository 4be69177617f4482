/* REST framework: the writers of whole replies that handlers use, and the
 * default listing of a node's children.
 * Failures: none of their own: each writer returns the RestResult the handler
 * passes on. */
#ifndef VUMOQ_REST_OUTPUT_H
#define VUMOQ_REST_OUTPUT_H

#include <jansson.h>
#include <stddef.h>
#include <stdint.h>

#include "fastcgi/fastcgi_request.h"
#include "rest/rest_request.h"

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
