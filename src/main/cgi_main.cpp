/* vumoq-cgi: the CGI bridge's entry point, for web servers without FastCGI. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "fastcgi/fastcgi_cgi.h"

extern char **environ;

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
  return fastcgi_cgi_relay(argv[i], environ, 0, 1, 2, timeout_ms, body_ms);
}
