/* Response writers: JSON replies, JSON error replies and the fixed HTML pages. */
#include <string.h>

#include "fastcgi/fastcgi_param.h"
#include "json/json_stream.h"
#include "json/json_util.h"
#include "base/log.h"
#include "base/vq_assert.h"
#include "rest/rest_request.h"
#include "rest/rest_output.h"

static int fastcgi_sink(void *ctx, const char *data, size_t len) {
  return fastcgi_write((FastcgiStream *)ctx, data, len);
}

void json_stream_init_fastcgi(JsonStream *s, FastcgiStream *out) { json_stream_init(s, fastcgi_sink, out); }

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

static const char json_header[] = "Content-type: application/json\r\n\r\n";
static const char status_400[] = "Status: 400 Bad Request\r\n";
static const char status_405[] = "Status: 405 Method Not Allowed\r\n";
static const char status_413[] = "Status: 413 Request Entity Too Large\r\n";
static const char status_503[] = "Status: 503 Service Unavailable\r\n";
static const char page_404[] =
    "Status: 404 Not Found\r\nContent-type: text/html\r\n\r\n<html><head><title>404 - No Such "
    "Resource</title></head><body><h1>No Such Resource</h1><p>No such child resource</p></body></html>\r\n";
static const char page_414[] =
    "Status: 414 Request-URI Too Long\r\nContent-type: text/html\r\n\r\n<html><head><title>414 - "
    "Request-URI Too Long</title></head><body><h1>Request-URI Too Long</h1></body></html>\r\n";
static const char page_500_head[] =
    "Status: 500 Internal Server Error\r\nContent-type: text/html\r\n\r\n<html><head><title>500 - "
    "Internal Server Error</title></head><body><h1>Internal Server Error</h1><p>An internal server "
    "error has occured: %s</p>";

static void put_literal(FastcgiStream *out, const char *s, size_t n) { fastcgi_write(out, s, n); }
#define PUT_LITERAL(out, lit) put_literal((out), (lit), sizeof(lit) - 1)

static int dump_to_stream(const char *buffer, size_t size, void *data) {
  fastcgi_write((FastcgiStream *)data, buffer, size);
  return 0;
}

void rest_write_json(FastcgiStream *out, const json_t *doc) {
  /* Written as the library produces it: a reply is never held whole in
   * memory, and its text is data, never a format. */
  int rc = json_dump_callback(doc, dump_to_stream, out, JSON_COMPACT);
  VQ_ASSERT(rc == 0);
}

void rest_output_json_header(FastcgiStream *out) { PUT_LITERAL(out, json_header); }

/* Every JSON reply, error or not, is one header block (its status line when
 * it is not 200, the content type, the empty line) and one document: no
 * writer hands out a status line alone, which would leave the header block
 * open and the web server with a broken reply. */
static void output_json_doc(FastcgiStream *out, const char *status, size_t status_len, const json_t *doc) {
  if (status_len) put_literal(out, status, status_len);
  rest_output_json_header(out);
  rest_write_json(out, doc);
}

static RestResult output_error(RestRequest *req, const char *status, size_t status_len, const char *message) {
  JsonPtr err(json_error_string(message));
  json_set_text(err.get(), "uri", req->path);
  output_json_doc(req->fcgi_req.out, status, status_len, err.get());
  return REST_NO_OUTPUT;
}

void rest_output_json(RestRequest *req) {
  VQ_ASSERT(req->json_out != ((void *)0));
  output_json_doc(req->fcgi_req.out, nullptr, 0, req->json_out);
}

RestResult rest_output_bad_request_json(RestRequest *req) {
  VQ_ASSERT(req->json_out != ((void *)0));
  output_json_doc(req->fcgi_req.out, status_400, sizeof status_400 - 1, req->json_out);
  return REST_NO_OUTPUT;
}

RestResult rest_output_unavailable_json(RestRequest *req, const json_t *doc) {
  output_json_doc(req->fcgi_req.out, status_503, sizeof status_503 - 1, doc);
  return REST_NO_OUTPUT;
}

RestResult rest_output_bad_request(RestRequest *req) { return rest_output_bad_request_msg(req, "Invalid request."); }

RestResult rest_output_bad_request_msg(RestRequest *req, const char *message) {
  return output_error(req, status_400, sizeof status_400 - 1, message);
}

RestResult rest_output_too_large(RestRequest *req) {
  return output_error(req, status_413, sizeof status_413 - 1, "Request body too large.");
}

RestResult rest_output_not_found(RestRequest *req) {
  PUT_LITERAL(req->fcgi_req.out, page_404);
  return REST_NO_OUTPUT;
}

/* The method as the refusal names it: any method text reaches the refusal,
 * and the client's bytes must neither break the JSON text (which takes only
 * UTF-8) nor crowd out the supported list. Bytes outside an HTTP token
 * become "?", and the text is cut at METHOD_SHOWN_MAX bytes; every method a
 * web server passes on is a short token and is shown as it came. */
static const size_t METHOD_SHOWN_MAX = 24;

static void method_shown(char *buf, const char *method) {
  size_t i = 0;
  for (; method[i] && i < METHOD_SHOWN_MAX; i++) {
    unsigned char c = (unsigned char)method[i];
    bool token = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                 (c && strchr("!#$%&'*+-.^_`|~", c));
    buf[i] = token ? (char)c : '?';
  }
  buf[i] = 0;
}

RestResult rest_output_method_not_allowed(RestRequest *req, uint32_t methods) {
  FastcgiStream *out = req->fcgi_req.out;
  char method[METHOD_SHOWN_MAX + 1];
  method_shown(method, fastcgi_get_param("REQUEST_METHOD", req->fcgi_req.envp));
  JsonPtr err(json_invalid_method(method, methods));
  output_json_doc(out, status_405, sizeof status_405 - 1, err.get());
  return REST_NO_OUTPUT;
}

RestResult rest_output_uri_too_long(RestRequest *req) {
  PUT_LITERAL(req->fcgi_req.out, page_414);
  return REST_NO_OUTPUT;
}

RestResult rest_output_server_error(RestRequest *req, const char *message) {
  FastcgiStream *out = req->fcgi_req.out;
  fastcgi_printf(out, page_500_head, message);
  if (req->error_text) fastcgi_printf(out, "<p>%s</p>", req->error_text);
  PUT_LITERAL(out, "</body></html>\r\n");
  log_verbose("Internal error: %s\n", message);
  return REST_NO_OUTPUT;
}

RestResult rest_store_failure(RestRequest *req, const char *detail) {
  req->error_text = detail;
  return REST_SERVER_ERROR;
}
