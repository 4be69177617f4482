/* Rates resource: each node's flow count and the sums of its flows'
 * current rates, a few bytes per node in place of the whole flow listing.
 * Failures: a RestResult, as every listing's. */
#ifndef VUMOQ_REST_RATES_H
#define VUMOQ_REST_RATES_H

#include "rest/rest_request.h"

/* GET /api/rates, for the table of resources. */
RestResult rest_handler_rates(RestRequest *req, RestNode *node);

#endif
