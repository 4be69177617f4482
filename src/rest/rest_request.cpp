/* Request context readers shared by the dispatcher and the handlers. */
#include <string.h>

#include "fastcgi/fastcgi_param.h"
#include "base/conv.h"
#include "rest/rest_request.h"

static int rest_get_method(RestRequest *req, const char **text) {
  const char *m = fastcgi_get_param("REQUEST_METHOD", req->fcgi_req.envp);
  if (text) *text = m;
  /* HEAD is answered as GET; the web server sends the client only the
   * header of the reply. */
  if (strcmp(m, "GET") == 0 || strcmp(m, "HEAD") == 0) return REST_GET;
  if (strcmp(m, "PUT") == 0) return REST_PUT;
  if (strcmp(m, "POST") == 0) return REST_POST;
  if (strcmp(m, "DELETE") == 0) return REST_DELETE;
  return 0;
}

static int32_t rest_get_content_length(RestRequest *req) {
  const char *s = fastcgi_find_param("CONTENT_LENGTH", req->fcgi_req.envp);
  if (!s) return 0;
  return conv_strtol32(s, nullptr);
}

void rest_request_begin(RestRequest *req) {
  req->method = rest_get_method(req, &req->method_text);
  req->content_length = rest_get_content_length(req);
}
