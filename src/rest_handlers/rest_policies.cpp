/* Policies resource: the policies named by the tag table. */
#include "json/json_util.h"
#include "main/log.h"
#include "main/vq_assert.h"
#include "redis_io/redis_io.h"
#include "rest_handlers/rest_handlers.h"

/* The policy hash `name` as {"emit": ..., "type": ...}, or NULL. */
static json_t *get_policy_object(const char *name) {
  redisReply *reply_emit = nullptr;
  redisReply *reply_type = nullptr;
  int rc_emit = redis_io_cmd(rio, &reply_emit, "HGET %s emit", name);
  RedisReplyPtr emit_holder(reply_emit);
  int rc_type = redis_io_cmd(rio, &reply_type, "HGET %s type", name);
  RedisReplyPtr type_holder(reply_type);
  if (rc_emit != 0 || rc_type != 0) {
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

/* Adds the policy `name` once, however many tags name it. */
static void add_policy_object(json_t *json, const char *name) {
  VQ_ASSERT(json != ((void *)0));
  if (json_object_get(json, name)) return;
  json_t *policy = get_policy_object(name);
  if (!policy) return;
  /* Takes the policy even on failure, e.g. for a key name that is not UTF-8. */
  if (json_object_set_new(json, name, policy) != 0) log_error("Failed to set policy object on json.\n");
}

RestResult rest_handler_policies(RestRequest *req, RestNode *) {
  VQ_ASSERT(req->json_out == ((void *)0));
  JsonPtr out(json_object());
  if (!out) {
    req->error_text = "Failed to allocate json object.";
    return REST_SERVER_ERROR;
  }

  redisReply *reply = nullptr;
  int rc = redis_io_cmd(rio, &reply, "HGETALL policydb:tags");
  RedisReplyPtr reply_holder(reply);
  if (rc != 0) {
    req->error_text = "Failed to get tag list.";
    return REST_SERVER_ERROR;
  }
  VQ_ASSERT(reply != ((void *)0));

  size_t count = redis_io_array_length(reply);
  for (size_t i = 1; i < count; i += 2) {
    const char *key = nullptr;
    const char *value = nullptr;
    int rc_key = redis_io_get_item(reply, i - 1, &key);
    int rc_value = redis_io_get_item(reply, i, &value);
    if (rc_key != 0 || rc_value != 0) {
      log_error("Bad policy item.\n");
      continue;
    }
    VQ_ASSERT(key != ((void *)0));
    VQ_ASSERT(value != ((void *)0));
    add_policy_object(out.get(), value);
  }

  req->json_out = out.release();
  return REST_OK_JSON;
}
