/* Policies resource: the policy object built from the answers of its two fields.
 * Failures: a RestResult; the store's failure read from the store
 * (redis_io_failed) and answered with rest_store_failure. */
#ifndef VUMOQ_REST_POLICIES_H
#define VUMOQ_REST_POLICIES_H

#include <jansson.h>

#include "redis_io/redis_io.h"
#include "rest/rest_request.h"

/* The reads of a policy hash's two fields. */
static const char CMD_EMIT[] = "HGET %s emit";
static const char CMD_TYPE[] = "HGET %s type";

/* The policy `name` as {"emit": ..., "type": ...} from the answers of its
 * two field reads (NULL: none came), or NULL (logged) when either is
 * missing or gives no text. Caller owns it. */
json_t *policy_object_make(const char *name, const redisReply *reply_emit, const redisReply *reply_type);

/* The resource's entry, for the table of resources. */
RestResult rest_handler_policies(RestRequest *req, RestNode *node);

#endif
