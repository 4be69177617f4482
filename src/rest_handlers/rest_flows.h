/* Flows resource: the flow listing, written by a writer of the caller's.
 * Failures: a RestResult; the store's failure read from the store
 * (redis_io_failed) and answered with rest_store_failure. */
#ifndef VUMOQ_REST_FLOWS_H
#define VUMOQ_REST_FLOWS_H

#include "listing/listing.h"
#include "rest/rest_request.h"

/* The flow listing that the request's query names: the flows of its node
 * ("mac", or "ip" looked up), its one "uid", or every flow; `write` writes
 * the items and gives the result. Any method but GET is a bad request. */
RestResult flows_listing(RestRequest *req, RestResult (*write)(RestRequest *, const ListingItems &));

/* The resource's entry, for the table of resources. */
RestResult rest_handler_flows(RestRequest *req, RestNode *node);

#endif
