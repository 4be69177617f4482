/* vumoq-cgi: the CGI bridge's entry point, for web servers without FastCGI. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "fastcgi/fastcgi_cgi.h"
#include "fastcgi/fastcgi_param.h"
#include "fastcgi/fastcgi_request.h"
#include "json/json_stream.h"
#include "platform/os_write.h"

extern char **environ;

static int write_fd(void *ctx, const char *data, size_t len) {
  return os_write_all(*(const int *)ctx, data, len) ? 0 : -1;
}

/* The daemon's own 413 reply to a body announced above what it takes,
 * written as the daemon writes it: its "uri" is the request's path without
 * the query and without the script's name (the prefix the daemon strips,
 * the same by default), left out when it is not UTF-8. */
static int too_large_reply(int out_fd, char **env) {
  static const char head[] = "Status: 413 Request Entity Too Large\r\nContent-type: application/json\r\n\r\n";
  const char *uri = fastcgi_find_param("REQUEST_URI", env);
  const char *script = fastcgi_find_param("SCRIPT_NAME", env);
  if (!uri) uri = "";
  size_t len = strcspn(uri, "?");
  const size_t skip = script ? strlen(script) : 0;
  if (skip && skip <= len && strncmp(uri, script, skip) == 0) {
    uri += skip;
    len -= skip;
  }
  if (write_fd(&out_fd, head, sizeof head - 1) != 0) return 1;
  JsonStream s;
  json_stream_init(&s, write_fd, &out_fd);
  json_stream_open_object(&s, nullptr);
  json_stream_text(&s, "error", "Request body too large.");
  json_stream_textn(&s, "uri", uri, len);
  json_stream_close(&s);
  return json_stream_flush(&s) == 0 ? 0 : 1;
}

int main(int argc, char **argv) {
  int timeout_ms = 10000;
  /* As long as the daemon itself gives a request's body. */
  int body_ms = 5000;
  int i = 1;
  while (i + 1 < argc && (strcmp(argv[i], "-t") == 0 || strcmp(argv[i], "-b") == 0)) {
    *(argv[i][1] == 't' ? &timeout_ms : &body_ms) = atoi(argv[i + 1]);
    i += 2;
  }
  if (i + 1 != argc || timeout_ms <= 0 || body_ms <= 0) {
    fprintf(stderr, "usage: vumoq-cgi [-t timeout_ms] [-b body_ms] host:port|/path/to/socket\n");
    return 64;
  }
  /* Refused before the daemon is asked, and before the body is read. */
  if (fastcgi_cgi_body_length(environ) > (unsigned long long)FASTCGI_BODY_MAX) return too_large_reply(1, environ);
  return fastcgi_cgi_relay(argv[i], environ, 0, 1, 2, timeout_ms, body_ms);
}
