/* Command output resources: streamed output of fixed diagnostic commands. */
#include "rest_handlers/rest_handlers.h"

/* Placeholder until the resource is built. */
RestResult rest_handler_versions(RestRequest *req, RestNode *) {
  req->error_text = "Not implemented";
  return REST_SERVER_ERROR;
}

RestResult rest_handler_tovex_status(RestRequest *req, RestNode *) {
  req->error_text = "Not implemented";
  return REST_SERVER_ERROR;
}

RestResult rest_handler_debug_cmd(RestRequest *req, RestNode *) {
  req->error_text = "Not implemented";
  return REST_SERVER_ERROR;
}

RestResult rest_handler_flow_events(RestRequest *req, RestNode *) {
  req->error_text = "Not implemented";
  return REST_SERVER_ERROR;
}
