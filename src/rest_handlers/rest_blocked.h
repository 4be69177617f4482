/* Blocked resource: the walk of the key space for the blocked families.
 * Failures: a RestResult; the store's failure read from the store
 * (redis_io_failed) and answered with rest_store_failure. */
#ifndef VUMOQ_REST_BLOCKED_H
#define VUMOQ_REST_BLOCKED_H

#include <vector>

#include "redis_io/redis_io.h"
#include "rest/rest_request.h"

/* The listings of the resource: the blocked nodes, and per key of a
 * family the listing that its name (the text after the prefix) names. */
static const char CMD_NODES[] = "SORT flowdb:blocked:nodes ALPHA";
static const char CMD_FLOWS[] = "SORT flowdb:blocked:flows:%s ALPHA";
static const char CMD_RULES[] = "SORT flowdb:blocked:rules:%s ALPHA";
static const char PREFIX_FLOWS[] = "flowdb:blocked:flows:";
static const char PREFIX_RULES[] = "flowdb:blocked:rules:";

/* The keys of one family as the elements of an array answer, in byte order
 * of their names, each once (a walk may meet a key more than once). The
 * elements belong to the answers of the walk (BlockedKeys::steps). */
struct BlockedFamily {
  const char *prefix;
  std::vector<redisReply *> keys;
  redisReply array;
};

struct BlockedKeys {
  std::vector<RedisReplyPtr> steps;
  BlockedFamily flows{PREFIX_FLOWS, {}, {}}, rules{PREFIX_RULES, {}, {}};
};

/* Walks the key space of `store` for both families. A store failure at
 * any step sets the request's failure (see redis_io_cmd), which fails the
 * reply. */
void blocked_keys_find(RedisIo *store, BlockedKeys *found);

/* The resource's entry, for the table of resources. */
RestResult rest_handler_blocked(RestRequest *req, RestNode *node);

#endif
