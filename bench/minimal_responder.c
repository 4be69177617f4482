/* Minimal FastCGI responder on the bare libfcgi: the throughput yardstick that answers every request with a fixed JSON text. */
/*
 *   minimal_responder PORT [BACKLOG]
 *
 * Listens on 127.0.0.1:PORT with the same listen backlog as the daemon (128
 * unless given) and answers each request with a JSON header and a fixed
 * body of the size of a /api/global reply. One request at a time, no
 * logging, no store: what is left is libfcgi's own cost per request, the
 * figure the daemon's own FastCGI layer is measured against. libfcgi is
 * linked here only; the daemon no longer uses it.
 * Ends on SIGTERM or SIGINT.
 */
#include <fcgiapp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

static const char reply[] =
    "Content-type: application/json\r\n\r\n"
    "{\"epoch\":1700000000,\"uptime\":123456}";

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s PORT [BACKLOG]\n", argv[0]);
    return 64;
  }
  int backlog = argc > 2 ? atoi(argv[2]) : 128;
  char path[64];
  snprintf(path, sizeof path, "127.0.0.1:%d", atoi(argv[1]));
  signal(SIGPIPE, SIG_IGN);
  if (FCGX_Init() != 0) return 1;
  int sock = FCGX_OpenSocket(path, backlog);
  if (sock < 0) {
    fprintf(stderr, "minimal_responder: cannot listen on %s\n", path);
    return 1;
  }
  FCGX_Request r;
  if (FCGX_InitRequest(&r, sock, 0) != 0) return 1;
  fprintf(stderr, "minimal_responder: listening on %s\n", path);
  while (FCGX_Accept_r(&r) >= 0) {
    FCGX_PutStr(reply, (int)(sizeof reply - 1), r.out);
    FCGX_Finish_r(&r);
  }
  return 0;
}
