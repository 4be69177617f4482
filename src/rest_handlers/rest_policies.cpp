/* Policies resource: the policies named by the tag table. */
#include <string.h>

#include <algorithm>

#include "json/json_util.h"
#include "base/log.h"
#include "base/vq_assert.h"
#include "redis_io/redis_io_pipeline.h"
#include "rest_handlers/rest_policies.h"
#include "rest/rest_output.h"

/* The one read of a policy hash: its elements are read as the CMD_EMIT and
 * CMD_TYPE reads they stand for. */
static const char CMD_POLICY[] = "HMGET %s emit type";

json_t *policy_object_make(const char *name, const redisReply *reply_emit, const redisReply *reply_type) {
  if (!reply_emit || !reply_type) {
    log_error("Failed to get policy for %s.\n", name);
    return nullptr;
  }
  VQ_ASSERT(reply_emit != ((void *)0));
  VQ_ASSERT(reply_type != ((void *)0));

  const char *emit = nullptr;
  const char *type = nullptr;
  int rc_e = redis_io_get_item(reply_emit, 0, &emit);
  int rc_t = redis_io_get_item(reply_type, 0, &type);
  if (rc_e != 0 || rc_t != 0) {
    log_error("Failed to get data for emit/type: %d/%d.\n", rc_e, rc_t);
    return nullptr;
  }
  VQ_ASSERT(emit != ((void *)0));
  VQ_ASSERT(type != ((void *)0));

  JsonPtr policy(json_object());
  if (!policy) {
    log_error("Failed to alloc policy object.\n");
    return nullptr;
  }
  json_t *emit_j = json_string(emit); /* NULL for text that is not UTF-8 */
  if (!emit_j) {
    log_error("Failed to alloc emit object.\n");
  } else if (json_object_set_new(policy.get(), "emit", emit_j) != 0) {
    log_error("Couldn't set emit.\n");
    return nullptr;
  }
  json_t *type_j = json_string(type);
  if (!type_j) {
    log_error("Failed to alloc type object.\n");
  } else if (json_object_set_new(policy.get(), "type", type_j) != 0) {
    log_error("Couldn't set type.\n");
    return nullptr;
  }
  return policy.release();
}

/* The policy hash `name` as {"emit": ..., "type": ...}, or NULL: its two
 * fields are the elements of the HMGET in slot `first`. */
static json_t *get_policy_object(const char *name, RedisPipe *pipe, size_t first) {
  const redisReply *reply_emit = pipe->take_element(first, 0, CMD_EMIT);
  const redisReply *reply_type = pipe->take_element(first, 1, CMD_TYPE);
  return policy_object_make(name, reply_emit, reply_type);
}

/* Adds the policy `name` once, however many tags name it. */
static void add_policy_object(json_t *json, const char *name, RedisPipe *pipe, size_t first) {
  VQ_ASSERT(json != ((void *)0));
  if (json_object_get(json, name)) return;
  json_t *policy = get_policy_object(name, pipe, first);
  if (!policy) return;
  /* Takes the policy even on failure, e.g. for a key name that is not UTF-8. */
  if (json_object_set_new(json, name, policy) != 0) log_error("Failed to set policy object on json.\n");
}

/* The policy key name of the tag pair whose value is element `i`, after
 * the checks of both texts (NULL, with the message, for a pair that cannot
 * be read). */
static const char *policy_pair(const redisReply *reply, size_t i) {
  const char *key = nullptr;
  const char *value = nullptr;
  int rc_key = redis_io_get_item(reply, i - 1, &key);
  int rc_value = redis_io_get_item(reply, i, &value);
  if (rc_key != 0 || rc_value != 0) {
    log_error("Bad policy item.\n");
    return nullptr;
  }
  VQ_ASSERT(key != ((void *)0));
  VQ_ASSERT(value != ((void *)0));
  return value;
}

/* Tag pairs per batch of the pipelined reading: one round trip for the
 * policies they name that are not in the reply yet, each once. */
enum { POLICY_BATCH = 64 };
/* One slot per policy. */
static_assert(POLICY_BATCH * 1 <= REDIS_PIPE_SLOTS, "a batch of policies fits a pipeline");

/* Queues the read of the policy that pair `i` names, unless the reply has
 * it or an earlier pair of the batch (from `batch`) queued it. Returns its
 * slot, REDIS_PIPE_NONE when nothing is to be read. The texts are
 * checked as policy_pair checks them, without its message. */
static size_t policy_queue(RedisPipe *pipe, json_t *json, const redisReply *reply, size_t batch, size_t i,
                           const size_t *slots) {
  const char *key = nullptr;
  const char *value = nullptr;
  if (redis_io_get_item(reply, i - 1, &key) != 0 || redis_io_get_item(reply, i, &value) != 0) return REDIS_PIPE_NONE;
  if (json_object_get(json, value)) return REDIS_PIPE_NONE;
  /* Tag texts are the answer's own strings, never the shared buffer of an
   * integer element, so an earlier pair's text can be compared. */
  for (size_t j = batch; j < i; j += 2) {
    const redisReply *e = reply->element[j];
    if (slots[(j - batch) / 2] != REDIS_PIPE_NONE && e->type == REDIS_REPLY_STRING && strcmp(e->str, value) == 0)
      return slots[(j - batch) / 2];
  }
  return pipe->append(CMD_POLICY, value);
}

/* The policies of the tag pairs of `reply` (`count` elements) into `json`,
 * their reads pipelined in batches. */
static void policies_read(RedisIo *store, json_t *json, const redisReply *reply, size_t count) {
  RedisPipe pipe(store);
  size_t slots[POLICY_BATCH];
  for (size_t batch = 1; batch < count; batch += 2 * POLICY_BATCH) {
    const size_t end = std::min(count, batch + 2 * POLICY_BATCH);
    for (size_t i = batch; i < end; i += 2) slots[(i - batch) / 2] = policy_queue(&pipe, json, reply, batch, i, slots);
    pipe.collect();
    for (size_t i = batch; i < end; i += 2) {
      const char *value = policy_pair(reply, i);
      if (value) add_policy_object(json, value, &pipe, slots[(i - batch) / 2]);
    }
    pipe.release(0);
  }
}

RestResult rest_handler_policies(RestRequest *req, RestNode *) {
  VQ_ASSERT(req->json_out == ((void *)0));
  JsonPtr out(json_object());
  if (!out) {
    req->error_text = "Failed to allocate json object.";
    return REST_SERVER_ERROR;
  }

  redisReply *reply = nullptr;
  int rc = redis_io_cmd(req->store, &reply, "HGETALL policydb:tags");
  RedisReplyPtr reply_holder(reply);
  if (rc != 0) return rest_store_failure(req, "Failed to get tag list.");
  VQ_ASSERT(reply != ((void *)0));

  size_t count = redis_io_array_length(reply);
  policies_read(req->store, out.get(), reply, count);
  /* A policy the store could not answer for is not a missing one. */
  if (redis_io_failed(req->store)) return rest_store_failure(req);

  req->json_out = out.release();
  return REST_OK_JSON;
}
