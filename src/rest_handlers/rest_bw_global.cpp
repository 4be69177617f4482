/* Bandwidth settings and global status resources. */
#include <string.h>
#include <sys/sysinfo.h>
#include <time.h>

#include "json/json_util.h"
#include "listing/listing.h"
#include "rest_handlers/rest_bw_global.h"
#include "rest/rest_output.h"

RestResult rest_handler_bw_config(RestRequest *req, RestNode *) {
  int32_t up = 0, down = 0;
  if (bw_limits_get(req->store, &up, &down) != 0) return rest_store_failure(req);
  json_t *root = json_object();
  json_t *bw = json_object();
  json_object_set_new(bw, "up_limit", json_integer(up));
  json_object_set_new(bw, "down_limit", json_integer(down));
  json_object_set_new(root, "bw_config", bw);
  req->json_out = root;
  return REST_OK_JSON;
}

RestResult rest_handler_global(RestRequest *req, RestNode *) {
  json_t *root = json_object();
  json_object_set_new(root, "epoch", json_integer((json_int_t)time(nullptr)));
  struct sysinfo info;
  memset(&info, 0, sizeof info); /* a failed call reports 0 */
  sysinfo(&info);
  json_object_set_new(root, "uptime", json_integer((json_int_t)info.uptime));
  req->json_out = root;
  return REST_OK_JSON;
}

RestResult rest_handler_health(RestRequest *req, RestNode *) {
  /* The request's first command checks the connection and reconnects once
   * when it broke, as for every request. */
  const bool up = redis_io_cmd(req->store, nullptr, "PING") == 0;
  JsonPtr doc(json_object());
  json_object_set_new(doc.get(), "store", json_string(up ? "ok" : "down"));
  if (!up) {
    /* Like every JSON error reply, it says what went wrong. */
    json_object_set_new(doc.get(), "error", json_string("The store does not answer."));
    return rest_output_unavailable_json(req, doc.get());
  }
  req->json_out = doc.release();
  return REST_OK_JSON;
}
