/* Node reset resource. */
#ifndef VUMOQ_REST_BRAKK_H
#define VUMOQ_REST_BRAKK_H

#include "rest/rest_request.h"

/* The resources' entries, for the table of resources. */
RestResult rest_handler_brakk(RestRequest *req, RestNode *node);

#endif
