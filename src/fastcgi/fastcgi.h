/* FastCGI front end: listening socket, accept loop, echo and relay modes. */
#ifndef VUMOQ_FASTCGI_H
#define VUMOQ_FASTCGI_H

#include "rest/rest.h"

/* The one request record, reused for every request. */
extern RestRequest rest_req;

/* Takes over a listening socket handed over as descriptor 0, before
 * anything (daemon mode) replaces that descriptor. */
void fastcgi_adopt_listener(void);
/* 0, or -1 when the front end cannot start. Builds the resource tree. */
int fastcgi_init(void);
/* One pass of the accept loop: 0 to go on, non-zero to end the loop. */
int fastcgi_loop(void);
/* The front end's part of the teardown. */
void fastcgi_shutdown(void);
/* Normal-mode answer of the current request. */
int fastcgi_handle_request(void);

#endif
