/* Blocked resource: blocked nodes, flows and rules. */
#include <string.h>

#include "json/json_util.h"
#include "redis_io/redis_store.h"
#include "redis_io/redis_io_pipeline.h"
#include "rest_handlers/rest_handlers.h"

static const char CMD_NODES[] = "SORT flowdb:blocked:nodes ALPHA";
static const char CMD_KEYS[] = "KEYS %s*";
static const char CMD_FLOWS[] = "SORT flowdb:blocked:flows:%s ALPHA";
static const char CMD_RULES[] = "SORT flowdb:blocked:rules:%s ALPHA";
static const char PREFIX_FLOWS[] = "flowdb:blocked:flows:";
static const char PREFIX_RULES[] = "flowdb:blocked:rules:";

/* The slots of the three listings that the pipelined reply reads first;
 * the nested listings of a family's keys follow them, a chunk at a time. */
enum { SLOT_NODES, SLOT_FLOWS, SLOT_RULES, SLOT_NESTED };

/* The name of a family key: the text less its leading `arg`, when it has it. */
static const char *blocked_name(const char *text, const char *arg, size_t arg_len) {
  return arg && strncmp(text, arg, arg_len) == 0 ? text + arg_len : text;
}

/* Queues the nested listings of the elements of `reply` from element
 * `from` on, as many as there is room for after the first three slots;
 * returns the element whose listing did not fit, or the element count. */
static size_t blocked_queue_nested(RedisPipe *pipe, const redisReply *reply, size_t from, const char *arg,
                                   const char *nested_cmd) {
  pipe->release(SLOT_NESTED);
  const size_t arg_len = strlen(arg);
  const size_t n = redis_io_array_length(reply);
  for (size_t i = from; i < n; i++) {
    const char *text = nullptr;
    if (redis_io_get_item(reply, i, &text) != 0 || !text) continue;
    if (pipe->room() == 0) return i;
    pipe->append(nested_cmd, blocked_name(text, arg, arg_len));
  }
  return n;
}

/* blocked_list over the reads of a pipeline (or of none, see
 * redis_io_read): the answer of `cmd` is in `slot`. */
static json_t *blocked_list_read(RedisPipe *pipe, size_t slot, const char *cmd, const char *arg,
                                 const char *nested_cmd) {
  json_t *list = json_array();
  RedisReplyPtr holder;
  const redisReply *reply = nullptr;
  /* A format without "%s" ignores the argument. */
  int rc = redis_io_read(pipe, slot, &holder, &reply, cmd, arg ? arg : "");
  if (rc != 0) return list;

  size_t arg_len = arg ? strlen(arg) : 0;
  size_t n = redis_io_array_length(reply);
  size_t nested = SLOT_NESTED, queued_until = 0;
  for (size_t i = 0; i < n; i++) {
    if (pipe && nested_cmd && i >= queued_until) {
      /* Before the element's own text is taken: queueing reads texts too. */
      queued_until = blocked_queue_nested(pipe, reply, i, arg, nested_cmd);
      pipe->collect();
      nested = SLOT_NESTED;
    }
    const char *text = nullptr;
    if (redis_io_get_item(reply, i, &text) != 0 || !text) continue;
    if (!nested_cmd) {
      json_t *s = json_string(text); /* NULL for text that is not UTF-8 */
      if (s) json_array_append_new(list, s);
      continue;
    }
    const char *name = blocked_name(text, arg, arg_len);
    json_t *entry = json_object();
    /* A name that is not UTF-8 leaves the object empty. */
    json_object_set_new(entry, name, blocked_list_read(pipe, nested++, nested_cmd, name, nullptr));
    json_array_append_new(list, entry);
  }
  return list;
}

/* One listing as a JSON array. `cmd` and `nested_cmd` are fixed command
 * formats; store texts reach a command only through their "%s". Without
 * `nested_cmd` the elements are strings; with it, each element is a key
 * name whose suffix after `arg` names an object holding that key's listing. */
static json_t *blocked_list(const char *cmd, const char *arg, const char *nested_cmd) {
  return blocked_list_read(nullptr, 0, cmd, arg, nested_cmd);
}

RestResult rest_handler_blocked(RestRequest *req, RestNode *) {
  JsonPtr holder(json_object());
  json_t *out = holder.get();
  if (rio->sequential) {
    json_object_set_new(out, "blocked-nodes", blocked_list(CMD_NODES, nullptr, nullptr));
    json_object_set_new(out, "blocked-flows", blocked_list(CMD_KEYS, PREFIX_FLOWS, CMD_FLOWS));
    json_object_set_new(out, "block-rules", blocked_list(CMD_KEYS, PREFIX_RULES, CMD_RULES));
  } else {
    /* The three listings in one round trip, then the nested listings of
     * each family in chunks. */
    RedisPipe pipe(rio);
    pipe.append(CMD_NODES);
    pipe.append(CMD_KEYS, PREFIX_FLOWS);
    pipe.append(CMD_KEYS, PREFIX_RULES);
    pipe.collect();
    json_object_set_new(out, "blocked-nodes", blocked_list_read(&pipe, SLOT_NODES, CMD_NODES, nullptr, nullptr));
    json_object_set_new(out, "blocked-flows", blocked_list_read(&pipe, SLOT_FLOWS, CMD_KEYS, PREFIX_FLOWS, CMD_FLOWS));
    json_object_set_new(out, "block-rules", blocked_list_read(&pipe, SLOT_RULES, CMD_KEYS, PREFIX_RULES, CMD_RULES));
  }
  /* An unanswered listing is no empty one. */
  if (rio->failed) return rest_store_failure(req);
  req->json_out = holder.release();
  return REST_OK_JSON;
}
