/* Nodes resource: the reading of a node type's priority.
 * Failures: a RestResult; the store's failure read from the store
 * (redis_io_failed) and answered with rest_store_failure. */
#ifndef VUMOQ_REST_NODES_H
#define VUMOQ_REST_NODES_H

#include <jansson.h>

#include "rest/rest_request.h"

/* A priority text as strtoul with base 10 reads it into 32 bits (errno
 * cleared first): taken only when errno stays 0 and a character was read,
 * then bounded by 254 for a real type or 255 for the type Unknown, with the
 * warning. Leaves *prio as it is otherwise. */
void prio_read(const char *text, bool unknown_type, json_int_t *prio);

/* The resource's entry, for the table of resources. */
RestResult rest_handler_nodes(RestRequest *req, RestNode *node);

#endif
