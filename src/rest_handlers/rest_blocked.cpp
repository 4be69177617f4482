/* Blocked resource: blocked nodes, flows and rules. */
#include <string.h>

#include "json/json_util.h"
#include "redis_io/redis_io.h"
#include "rest_handlers/rest_handlers.h"

/* One listing as a JSON array. `cmd` and `nested_cmd` are fixed command
 * formats; store texts reach a command only through their "%s". Without
 * `nested_cmd` the elements are strings; with it, each element is a key
 * name whose suffix after `arg` names an object holding that key's listing. */
static json_t *blocked_list(const char *cmd, const char *arg, const char *nested_cmd) {
  json_t *list = json_array();
  redisReply *reply = nullptr;
  /* A format without "%s" ignores the argument. */
  int rc = redis_io_cmd(rio, &reply, cmd, arg ? arg : "");
  RedisReplyPtr holder(reply);
  if (rc != 0) return list;

  size_t arg_len = arg ? strlen(arg) : 0;
  size_t n = redis_io_array_length(reply);
  for (size_t i = 0; i < n; i++) {
    const char *text = nullptr;
    if (redis_io_get_item(reply, i, &text) != 0 || !text) continue;
    if (!nested_cmd) {
      json_t *s = json_string(text); /* NULL for text that is not UTF-8 */
      if (s) json_array_append_new(list, s);
      continue;
    }
    const char *name = arg && strncmp(text, arg, arg_len) == 0 ? text + arg_len : text;
    json_t *entry = json_object();
    /* A name that is not UTF-8 leaves the object empty. */
    json_object_set_new(entry, name, blocked_list(nested_cmd, name, nullptr));
    json_array_append_new(list, entry);
  }
  return list;
}

RestResult rest_handler_blocked(RestRequest *req, RestNode *) {
  json_t *out = json_object();
  json_object_set_new(out, "blocked-nodes", blocked_list("SORT flowdb:blocked:nodes ALPHA", nullptr, nullptr));
  json_object_set_new(out, "blocked-flows",
                      blocked_list("KEYS %s*", "flowdb:blocked:flows:", "SORT flowdb:blocked:flows:%s ALPHA"));
  json_object_set_new(out, "block-rules",
                      blocked_list("KEYS %s*", "flowdb:blocked:rules:", "SORT flowdb:blocked:rules:%s ALPHA"));
  req->json_out = out;
  return REST_OK_JSON;
}
