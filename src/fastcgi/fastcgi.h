/* FastCGI front end: listening socket, accept loop, echo and relay modes. */
#ifndef VUMOQ_FASTCGI_H
#define VUMOQ_FASTCGI_H

#include <fcgiapp.h>

#include "rest/rest.h"

/* The one request record, reused for every request. */
extern RestRequest rest_req;

/* 0, -1, or the FastCGI kit's error code. Builds the resource tree. */
int fastcgi_init(void);
/* One pass of the accept loop: 0 to go on, non-zero to end the loop. */
int fastcgi_loop(void);
/* The front end's part of the teardown. */
void fastcgi_shutdown(void);
/* Normal-mode answer of the current request. */
int fastcgi_handle_request(void);

#endif
