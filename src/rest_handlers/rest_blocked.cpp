/* Blocked resource: blocked nodes, flows and rules. */
#include <stdlib.h>
#include <string.h>

#include "json/json_util.h"
#include "redis_io/redis_io_pipeline.h"
#include "rest_handlers/rest_blocked.h"
#include "rest/rest_output.h"

/* Both families in one walk of the key space, in steps that each look at
 * about COUNT keys, so that the store serves its other clients between
 * them, however many keys it holds. */
static const char CMD_SCAN[] = "SCAN %s MATCH flowdb:blocked:* COUNT 1000";

/* The slot of the listing that the pipelined reply reads first; the
 * nested listings of a family's keys follow it, a chunk at a time. */
enum { SLOT_NODES, SLOT_NESTED };

/* More steps than a store of a hundred million keys needs: a cursor that
 * never comes back to "0" ends the walk here. */
enum { SCAN_STEPS_MAX = 100000 };

static bool key_less(const redisReply *a, const redisReply *b) {
  size_t n = a->len < b->len ? a->len : b->len;
  int c = memcmp(a->str, b->str, n);
  return c != 0 ? c < 0 : a->len < b->len;
}

static int key_compare(const void *a, const void *b) {
  const redisReply *x = *(redisReply *const *)a, *y = *(redisReply *const *)b;
  return key_less(x, y) ? -1 : key_less(y, x) ? 1 : 0;
}

static void blocked_family_finish(BlockedFamily *f) {
  std::vector<redisReply *> &k = f->keys;
  if (!k.empty()) qsort(k.data(), k.size(), sizeof k[0], key_compare);
  size_t out = 0;
  for (size_t i = 0; i < k.size(); i++)
    if (out == 0 || key_compare(&k[out - 1], &k[i]) != 0) k[out++] = k[i];
  k.resize(out);
  memset(&f->array, 0, sizeof f->array);
  f->array.type = REDIS_REPLY_ARRAY;
  f->array.elements = k.size();
  f->array.element = k.data();
}

void blocked_keys_find(RedisIo *store, BlockedKeys *found) {
  BlockedFamily *families[2] = {&found->flows, &found->rules};
  char cursor[32] = "0";
  int step = 0;
  for (; step < SCAN_STEPS_MAX; step++) {
    redisReply *r = nullptr;
    if (redis_io_cmd(store, &r, CMD_SCAN, cursor) != 0 || !r) break;
    RedisReplyPtr hold(r);
    /* The answer: the next cursor and the names this step found. Anything
     * else is no answer, and the keys found so far are not all of them. */
    if (r->type != REDIS_REPLY_ARRAY || r->elements != 2 || r->element[0]->type != REDIS_REPLY_STRING ||
        r->element[0]->len >= sizeof cursor || r->element[1]->type != REDIS_REPLY_ARRAY) {
      redis_io_fail(store, REDIS_IO_ERROR_ANSWER);
      break;
    }
    const redisReply *names = r->element[1];
    bool kept = false;
    for (size_t i = 0; i < names->elements; i++) {
      redisReply *e = names->element[i];
      if (e->type != REDIS_REPLY_STRING) continue;
      for (BlockedFamily *f : families) {
        size_t plen = strlen(f->prefix);
        if (e->len >= plen && memcmp(e->str, f->prefix, plen) == 0) {
          f->keys.push_back(e);
          kept = true;
        }
      }
    }
    memcpy(cursor, r->element[0]->str, r->element[0]->len);
    cursor[r->element[0]->len] = '\0';
    if (kept) found->steps.push_back(std::move(hold));
    if (strcmp(cursor, "0") == 0) break;
  }
  if (step == SCAN_STEPS_MAX) redis_io_fail(store, REDIS_IO_ERROR_ANSWER);
  blocked_family_finish(&found->flows);
  blocked_family_finish(&found->rules);
}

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

/* One listing as a JSON array, from the answer of `cmd` in `slot`, or from
 * `found` when given (a family's keys). `cmd` and `nested_cmd` are fixed
 * command formats; store texts reach a command only through their "%s".
 * Without `nested_cmd` the elements are strings; with it, each element is a
 * key name whose suffix after `arg` names an object holding that key's
 * listing, read a chunk of keys at a time. */
static json_t *blocked_list_read(RedisPipe *pipe, size_t slot, const char *cmd, const char *arg,
                                 const char *nested_cmd, const redisReply *found = nullptr) {
  json_t *list = json_array();
  const redisReply *reply = found;
  if (!found && redis_io_read(pipe, slot, &reply, cmd) != 0) return list;

  size_t arg_len = arg ? strlen(arg) : 0;
  size_t n = redis_io_array_length(reply);
  size_t nested = SLOT_NESTED, queued_until = 0;
  for (size_t i = 0; i < n; i++) {
    if (nested_cmd && i >= queued_until) {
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

RestResult rest_handler_blocked(RestRequest *req, RestNode *) {
  RedisIo *store = req->store;
  JsonPtr holder(json_object());
  json_t *out = holder.get();
  BlockedKeys found;
  blocked_keys_find(store, &found);
  /* The node listing in one round trip, then the nested listings of each
   * family in chunks. */
  RedisPipe pipe(store);
  pipe.append(CMD_NODES);
  pipe.collect();
  json_object_set_new(out, "blocked-nodes", blocked_list_read(&pipe, SLOT_NODES, CMD_NODES, nullptr, nullptr));
  json_object_set_new(out, "blocked-flows",
                      blocked_list_read(&pipe, 0, nullptr, PREFIX_FLOWS, CMD_FLOWS, &found.flows.array));
  json_object_set_new(out, "block-rules",
                      blocked_list_read(&pipe, 0, nullptr, PREFIX_RULES, CMD_RULES, &found.rules.array));
  /* An unanswered listing is no empty one. */
  if (redis_io_failed(store)) return rest_store_failure(req);
  req->json_out = holder.release();
  return REST_OK_JSON;
}
