/* Nodes resource (Part 4.1): node listings and user-interface data writes. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <memory>
#include <string>

#include "json/json_util.h"
#include "main/conv.h"
#include "main/log.h"
#include "main/settings.h"
#include "main/vq_assert.h"
#include "main/vumoq.h"
#include "redis_io/redis_io.h"
#include "rest_handlers/rest_flows.h"
#include "rest_handlers/rest_handlers.h"

int node_append(json_t *nodes_j, const char *mac);

/* A priority text as strtoul with base 10 reads it into 32 bits (errno
 * cleared first): taken only when errno stays 0 and a character was read,
 * then bounded by 254 for a real type or 255 for the type Unknown, with the
 * warning. Leaves *prio as it is otherwise. */
static void prio_read(const char *text, bool unknown_type, json_int_t *prio) {
  const uint32_t max = unknown_type ? 255 : 254;
  char *end = nullptr;
  errno = 0;
  uint32_t v = conv_strtoul32(text, &end);
  if (errno != 0 || end == text) return;
  if (v > max) {
    if (unknown_type)
      log_warning("Unknown prio %s too high (max = 255).\n", text);
    else
      log_warning("Default prio %s too high (max = 254).\n", text);
    v = max;
  }
  *prio = (json_int_t)v;
}

int node_append(json_t *nodes_j, const char *mac_text) {
  /* The caller's text lives in a listing answer, the decoded query or the
   * handler's copy; a copy of our own keeps it out of every question. */
  const std::string mac_copy(mac_text);
  const char *mac = mac_copy.c_str();
  JsonPtr node(json_object());
  json_t *pipe = json_object();
  json_object_set_new(node.get(), "Pipeline", pipe);
  const char *v = nullptr;

  json_set_text(pipe, "uid", mac);
  json_set_text(pipe, "mac_addr", mac);

  {
    redisReply *r = nullptr;
    if (redis_io_cmd(rio, &r, "SORT nodedb:mac:%s:ipaddr ALPHA", mac) != 0) goto drop;
    RedisReplyPtr addrs(r);
    json_t *list = json_array();
    json_object_set_new(pipe, "ip_addr_list", list);
    const char *first = nullptr;
    size_t n = redis_io_array_length(addrs.get());
    for (size_t i = 0; i < n; i++) {
      const char *ip = nullptr;
      if (redis_io_get_item(addrs.get(), i, &ip) != 0 || !ip) continue;
      json_t *s = json_string(ip); /* NULL for text that is not UTF-8 */
      if (!s) continue;
      if (json_array_append_new(list, s) == 0 && !first) first = ip;
    }
    if (first) json_set_text(pipe, "ip_addr", first);
  }

  {
    json_int_t prio = 255;
    if (redis_io_cmd_str(rio, &v, "GET nodedb:mac:%s:type", mac) != 0) goto drop;
    /* Set now for its place among the members; the value follows below. */
    json_object_set_new(pipe, "default_prio", json_integer(prio));
    if (v) {
      json_set_text(pipe, "type", v);
      /* The type text is the argument of the next read, which releases it. */
      if (redis_io_cmd_str(rio, &v, "GET nodedb:type:%s:priority", v) != 0) goto drop;
      if (v) prio_read(v, false, &prio);
    } else {
      if (redis_io_cmd_str(rio, &v, "GET nodedb:type:Unknown:priority") != 0) goto drop;
      if (v) prio_read(v, true, &prio);
    }
    json_integer_set(json_object_get(pipe, "default_prio"), prio);
  }

  if (redis_io_cmd_str(rio, &v, "GET nodedb:mac:%s:name", mac) != 0) goto drop;
  if (v) json_set_text(pipe, "name", v);

  {
    char link[64];
    snprintf(link, sizeof link, "%s/api/flows?mac=%s", opts.uri_prefix, mac);
    json_set_text(pipe, "connections", link);
  }

  if (redis_io_cmd_str(rio, &v, "GET nodedb:mac:%s:rssi", mac) != 0) goto drop;
  if (v) {
    int32_t rssi = conv_atoi32(v);
    json_object_set_new(pipe, "RSSI", json_integer(rssi));
    json_object_set_new(pipe, "wireless", json_boolean(rssi >= 0));
  }

  if (redis_io_cmd_str(rio, &v, "GET nodedb:mac:%s:connected", mac) != 0) goto drop;
  if (v) json_set_text(pipe, "connected", v);

  if (redis_io_cmd_str(rio, &v, "GET nodedb:mac:%s:expiry", mac) != 0) goto drop;
  if (v) json_object_set_new(pipe, "static", json_boolean(strcmp(v, "0") == 0));

  json_object_set_new(pipe, "epoch_last_change", json_integer((json_int_t)time(nullptr)));
  json_object_set_new(pipe, "epoch", json_integer((json_int_t)time(nullptr)));

  {
    int32_t up = 0, down = 0;
    bw_limits_get(&up, &down);
    json_object_set_new(pipe, "up_limit", json_integer(up));
    json_object_set_new(pipe, "down_limit", json_integer(down));
  }

  {
    /* Sums of 64-bit counts, added modulo 2^64 so that absurd store values
     * cannot overflow a signed sum. */
    uint64_t up = 0, down = 0;
    redisReply *r = nullptr;
    if (redis_io_cmd(rio, &r, "SORT flowdb:nodes:%s ALPHA", mac) == 0) {
      RedisReplyPtr flows(r);
      size_t n = redis_io_array_length(flows.get());
      for (size_t i = 0; i < n; i++) {
        const char *uid = nullptr;
        if (redis_io_get_item(flows.get(), i, &uid) != 0 || !uid) continue;
        if (redis_io_cmd_str(rio, &v, "HGET flowdb:flows:%s:stat:up bytes", uid) == 0 && v)
          up += (uint64_t)strtoll(v, nullptr, 10);
        if (redis_io_cmd_str(rio, &v, "HGET flowdb:flows:%s:stat:down bytes", uid) == 0 && v)
          down += (uint64_t)strtoll(v, nullptr, 10);
      }
    }
    json_object_set_new(pipe, "up", json_integer((json_int_t)up));
    json_object_set_new(pipe, "down", json_integer((json_int_t)down));
  }

  {
    if (redis_io_cmd_str(rio, &v, "GET nodedb:mac:%s:uidata", mac) != 0) goto drop;
    json_t *ui = v ? json_loads(v, 0, nullptr) : nullptr;
    if (!ui) ui = json_object();
    json_object_set_new(node.get(), "UI", ui);
  }

  return json_array_append_new(nodes_j, node.release());

drop:
  node.reset();
  log_notice("Node disappeared from under us: %s\n", mac);
  return -1;
}

RestResult rest_handler_nodes(RestRequest *req, RestNode *) {
  const int m = rest_get_method(req);
  const int32_t n = rest_get_content_length(req);
  if (n == 0 && m != REST_GET) return rest_output_bad_request(req);
  VQ_ASSERT(curl != ((void *)0));

  JsonPtr out(json_object());
  json_t *nodes_j = json_array();
  json_object_set_new(out.get(), "nodes", nodes_j);

  RestQuery query(req);
  RedisReplyPtr listing;
  std::string ip_mac; /* the MAC found for "ip": the store client's text is released by the next read */
  const char *mac = nullptr;

  if (char *ip = query.param("ip")) {
    const char *v = nullptr;
    if (redis_io_cmd_str(rio, &v, "GET nodedb:ip:%s:mac", ip) != 0) goto store_failure;
    if (!v) goto done; /* unknown address: the empty listing, and a PUT stores nothing */
    ip_mac = v;
    mac = ip_mac.c_str();
  } else {
    mac = query.param("uid");
    if (!mac) mac = query.param("mac");
  }

  if (m != REST_GET) {
    json_t *in = req->json_in;
    json_t *pipeline = in ? json_object_get(in, "Pipeline") : nullptr;
    json_t *ui = in ? json_object_get(in, "UI") : nullptr;
    json_t *zone = ui ? json_object_get(ui, "ZoneID") : nullptr;

    json_t *uid_j = pipeline ? json_object_get(pipeline, "uid") : nullptr;
    const char *target = json_is_string(uid_j) ? json_string_value(uid_j) : mac;
    if (!target) return rest_output_bad_request(req); /* `out` goes with its holder */

    /* Only objects and arrays have a compact serialisation; any other "UI"
     * value is refused before anything is written. */
    std::unique_ptr<char, decltype(&free)> ui_text(nullptr, &free);
    if (ui) {
      ui_text.reset(json_dumps(ui, JSON_COMPACT));
      if (!ui_text) return REST_BAD_INPUT;
    }

    if (json_is_integer(zone)) {
      const char *v = nullptr;
      if (redis_io_cmd_str(rio, &v, "GET settings:max_zone_id") != 0) goto store_failure;
      int32_t max = v ? conv_strtol32(v, nullptr) : 0;
      /* The low 32 bits of the JSON value, as a signed 32-bit integer. */
      int32_t id = (int32_t)(uint32_t)((uint64_t)json_integer_value(zone) & 0xffffffffu);
      log_debug("zoneid is %d, max is %d", id, max);
      int32_t exists = -1;
      if (id < 0 || id > max || redis_io_cmd_int(rio, &exists, "EXISTS settings:zone:%d", id) != 0 ||
          exists != 1)
        return rest_output_bad_request_msg(req, "Invalid Zone ID");
      log_debug("adding zone %d to node", id);
      if (redis_io_cmd(rio, nullptr, "PUBLISH nodes.zone.vumoq %s;%d", target, id) != 0)
        goto store_failure;
    }

    if (redis_io_cmd(rio, nullptr, "SET nodedb:mac:%s:uidata %s", target,
                     ui_text ? ui_text.get() : "{}") != 0)
      goto store_failure;
    ui_text.reset();
    redis_io_cmd(rio, nullptr, "PUBLISH nodeevent.uidata.new %s", target);
  }

  if (mac) {
    node_append(nodes_j, mac);
  } else {
    redisReply *r = nullptr;
    if (redis_io_cmd(rio, &r, "SORT nodedb:nodeset ALPHA") != 0) goto store_failure;
    listing.reset(r);
    size_t count = redis_io_array_length(listing.get());
    for (size_t i = 0; i < count; i++) {
      const char *item = nullptr;
      if (redis_io_get_item(listing.get(), i, &item) == 0 && item) node_append(nodes_j, item);
    }
  }

done:
  req->json_out = out.release();
  return REST_OK_JSON;

store_failure:
  /* The reply, the kept answer and the decoded query go with their holders. */
  req->error_text = "Redis error";
  return REST_SERVER_ERROR;
}
