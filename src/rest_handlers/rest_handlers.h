/* Resource handlers of the traffic and device-operation resources. */
#ifndef VUMOQ_REST_HANDLERS_H
#define VUMOQ_REST_HANDLERS_H

#include "rest/rest.h"

RestResult rest_handler_flows(RestRequest *req, RestNode *node);
RestResult rest_handler_nodes(RestRequest *req, RestNode *node);
RestResult rest_handler_bw_config(RestRequest *req, RestNode *node);
RestResult rest_handler_global(RestRequest *req, RestNode *node);
/* GET /api/health: one round trip to the store; 200 {"store":"ok"} or 503
 * {"store":"down","error":...}. Left out of the listing of /api. */
RestResult rest_handler_health(RestRequest *req, RestNode *node);
RestResult rest_handler_meriko(RestRequest *req, RestNode *node);
/* Reaps the measurement child this process started, if it has ended, and
 * logs its exit status (what the next request to /api/meriko does). */
void meriko_reap(void);
RestResult rest_handler_versions(RestRequest *req, RestNode *node);
RestResult rest_handler_policies(RestRequest *req, RestNode *node);
RestResult rest_handler_blocked(RestRequest *req, RestNode *node);
RestResult rest_handler_tovex_status(RestRequest *req, RestNode *node);
RestResult rest_handler_zones(RestRequest *req, RestNode *node);
RestResult rest_handler_brakk(RestRequest *req, RestNode *node);
/* node->handler_arg is the slot (1 to 5) of the debug command table. */
RestResult rest_handler_debug_cmd(RestRequest *req, RestNode *node);
RestResult rest_handler_flow_events(RestRequest *req, RestNode *node);

#endif
