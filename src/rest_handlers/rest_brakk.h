/* Node reset resource.
 * Failures: a RestResult; the store's failure read from the store
 * (redis_io_failed) and answered with rest_store_failure. */
#ifndef VUMOQ_REST_BRAKK_H
#define VUMOQ_REST_BRAKK_H

#include "rest/rest_request.h"

/* The resources' entries, for the table of resources. */
RestResult rest_handler_brakk(RestRequest *req, RestNode *node);

#endif
