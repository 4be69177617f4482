/* Bandwidth measurement resource.
 * Failures: a RestResult; the store's failure read from the store
 * (redis_io_failed) and answered with rest_store_failure. */
#ifndef VUMOQ_REST_MERIKO_H
#define VUMOQ_REST_MERIKO_H

#include "rest/rest_request.h"

/* The resources' entries, for the table of resources. */
RestResult rest_handler_meriko(RestRequest *req, RestNode *node);
/* Reaps the measurement child this process started, if it has ended, and
 * logs its exit status (what the next request to /api/meriko does). */
void meriko_reap(void);

#endif
