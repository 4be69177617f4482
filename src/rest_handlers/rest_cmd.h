/* Command output resources: fixed diagnostic commands and the state files they show.
 * Failures: a RestResult; the store's failure read from the store
 * (redis_io_failed) and answered with rest_store_failure. */
#ifndef VUMOQ_REST_CMD_H
#define VUMOQ_REST_CMD_H

#include "rest/rest_request.h"

/* The resources' entries, for the table of resources. */
/* node->handler_arg is the slot (1 to 5) of the debug command table. */
RestResult rest_handler_debug_cmd(RestRequest *req, RestNode *node);
RestResult rest_handler_versions(RestRequest *req, RestNode *node);
RestResult rest_handler_tovex_status(RestRequest *req, RestNode *node);
RestResult rest_handler_flow_events(RestRequest *req, RestNode *node);

#endif
