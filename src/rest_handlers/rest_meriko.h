/* Bandwidth measurement resource. */
#ifndef VUMOQ_REST_MERIKO_H
#define VUMOQ_REST_MERIKO_H

#include "rest/rest_request.h"

/* The resources' entries, for the table of resources. */
RestResult rest_handler_meriko(RestRequest *req, RestNode *node);

#endif
