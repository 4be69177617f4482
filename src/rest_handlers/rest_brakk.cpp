/* Node reset resource: runs the init script's reset and shows its output in a page. */
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "rest_handlers/rest_device.h"
#include "rest_handlers/rest_brakk.h"

static const char brakk_command[] = "/etc/init.d/brivane brakkle";

RestResult rest_handler_brakk(RestRequest *req, RestNode *) {
  FastcgiStream *out = req->fcgi_req.out;
  fastcgi_printf(out,
               "Content-type: text/html\r\n\r\n<html><head><title>%s FastCGI REST Debug module</title></head>"
               "<body><h1>%s</h1>\r\n<pre>\r\n",
               "Vumoq", "Dravo Node Reset (a.k.a. Brakkle)");
  /* Close-on-exec, so that a later child never holds the pipe. */
  FILE *pipe = popen(brakk_command, "re");
  if (pipe) {
    pipe_relay(pipe, out);
    pclose(pipe);
  } else {
    int err = errno;
    fastcgi_printf(out, "FAILED: %d: %s\r\n", err, strerror(err));
  }
  fastcgi_printf(out, "</pre></body></html>\r\n");
  return REST_OK;
}
