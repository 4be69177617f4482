/* Node reset resource. */
#include "rest_handlers/rest_handlers.h"

/* Placeholder until the resource is built. */
RestResult rest_handler_brakk(RestRequest *req, RestNode *) {
  req->error_text = "Not implemented";
  return REST_SERVER_ERROR;
}
