/* Bandwidth settings and global status resources. */
#include "rest_handlers/rest_handlers.h"

/* Placeholder until the resource is built. */
RestResult rest_handler_bw_config(RestRequest *req, RestNode *) {
  req->error_text = "Not implemented";
  return REST_SERVER_ERROR;
}

RestResult rest_handler_global(RestRequest *req, RestNode *) {
  req->error_text = "Not implemented";
  return REST_SERVER_ERROR;
}
