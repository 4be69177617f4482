/* Bandwidth settings and global status resources.
 * Failures: a RestResult; the store's failure read from the store
 * (redis_io_failed) and answered with rest_store_failure. */
#ifndef VUMOQ_REST_BW_GLOBAL_H
#define VUMOQ_REST_BW_GLOBAL_H

#include "rest/rest_request.h"

/* The resources' entries, for the table of resources. */
RestResult rest_handler_bw_config(RestRequest *req, RestNode *node);
RestResult rest_handler_global(RestRequest *req, RestNode *node);
/* GET /api/health: one round trip to the store; 200 {"store":"ok"} or 503
 * {"store":"down","error":...}. Left out of the listing of /api. */
RestResult rest_handler_health(RestRequest *req, RestNode *node);

#endif
