/* Flows resource (Part 4.2): flow listings built from the store, and the
 * bandwidth settings reader shared with Parts 4.1 and 4.6. */
#include "rest_handlers/rest_flows.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>

#include "json/json_util.h"
#include "main/conv.h"
#include "main/log.h"
#include "main/vq_assert.h"
#include "main/vumoq.h"
#include "redis_io/redis_io.h"
#include "rest_handlers/rest_handlers.h"

/* Byte counts and rates: the text's leading decimal number as atoll reads
 * it (64-bit on every target; strtoll so that overflow clamps, as atoll does
 * on both C libraries, instead of being undefined). */
static json_int_t text_to_int64(const char *text) { return (json_int_t)strtoll(text, nullptr, 10); }

int bw_limits_get(int32_t *up, int32_t *down) {
  if (up) *up = 0;
  if (down) *down = 0;
  const char *v = nullptr;
  if (redis_io_cmd_str(rio, &v, "GET settings:bw:up") != 0 || !v) return -1;
  /* Converted before the next read releases the text. */
  if (up) *up = conv_atoi32(v);
  if (redis_io_cmd_str(rio, &v, "GET settings:bw:down") != 0 || !v) return -1;
  if (down) *down = conv_atoi32(v);
  return 0;
}

int flow_active_profile_set(json_t *policies_j, const char *uid, const char *dir) {
  const char *member = dir[0] == 'd' ? "down_profile_active" : "up_profile_active";
  const char *v = nullptr;
  int rc = redis_io_cmd_str(rio, &v, "GET flowdb:flows:%s:policy:active:%s", uid, dir);
  json_int_t value = 2;
  if (rc == 0 && v) {
    if (strcmp(v, "best") == 0)
      value = 0;
    else if (strcmp(v, "good") == 0)
      value = 1;
  }
  json_object_set_new(policies_j, member, json_integer(value));
  return rc;
}

/* Splits `text` at commas as strtok does (empty fields skipped) into at most
 * `max` fields; returns how many were found. */
static int split_fields(const char *text, std::string *fields, int max) {
  int n = 0;
  const char *p = text;
  while (n < max) {
    while (*p == ',') p++;
    if (!*p) break;
    const char *end = strchr(p, ',');
    if (!end) end = p + strlen(p);
    fields[n++].assign(p, (size_t)(end - p));
    p = end;
  }
  return n;
}

/* One rate profile member: {"rate": the answer of the rate read}, a
 * negative value (the -1 of a missing field or failed read included) as 0. */
static void profile_rate_set(json_t *policies_j, const char *member, int32_t rate) {
  json_t *profile = json_object();
  json_object_set_new(policies_j, member, profile);
  if (rate < 0) rate = 0;
  json_object_set_new(profile, "rate", json_integer(rate));
}

/* A statistics member: the text's atoll value, "0" for a failed read or no value. */
static void stat_set(json_t *flow, const char *member, int rc, const char *v) {
  if (rc != 0 || !v) v = "0";
  json_object_set_new(flow, member, json_integer(text_to_int64(v)));
}

int flow_append(json_t *flows_j, const char *uid_text) {
  /* The caller's text may live in a listing answer or the decoded query;
   * a copy keeps it independent of every later read. */
  const std::string uid_copy(uid_text);
  const char *uid = uid_copy.c_str();
  JsonPtr flow(json_object());
  RedisReplyPtr conns;
  const char *v = nullptr;
  char policy[128];

  json_set_text(flow.get(), "uid", uid);

  if (redis_io_cmd_str(rio, &v, "GET flowdb:flows:%s:macaddr", uid) != 0 || !v) goto drop;
  json_set_text(flow.get(), "mac", v);

  if (redis_io_cmd_str(rio, &v, "GET flowdb:flows:%s:policy", uid) != 0 || !v) goto drop;
  /* The store client's text does not survive the reads below. */
  snprintf(policy, sizeof policy, "%s", v);

  if (redis_io_cmd_str(rio, &v, "HGET %s emit", policy) != 0 || !v) goto drop;
  json_set_text(flow.get(), "name", v);

  if (redis_io_cmd_str(rio, &v, "HGET %s group", policy) != 0) goto drop;
  if (v) json_set_text(flow.get(), "group", v);

  {
    redisReply *r = nullptr;
    if (redis_io_cmd(rio, &r, "SORT flowdb:flows:%s:connections ALPHA", uid) != 0) goto drop;
    conns.reset(r);
  }
  {
    size_t count = redis_io_array_length(conns.get());
    json_object_set_new(flow.get(), "connections", json_integer((json_int_t)count));
    if (count > 0) {
      const char *conn = nullptr;
      if (redis_io_get_item(conns.get(), 0, &conn) != 0) goto drop;
      static const char *const names[5] = {"protocol", "src_ip", "src_port", "dst_ip", "dst_port"};
      std::string fields[5];
      if (split_fields(conn, fields, 5) < 5) goto drop;
      for (int i = 0; i < 5; i++) json_set_text(flow.get(), names[i], fields[i].c_str());
    }
  }
  conns.reset();

  {
    int rc = redis_io_cmd_str(rio, &v, "HGET flowdb:flows:%s:stat:up bytes", uid);
    stat_set(flow.get(), "up_bytes", rc, v);
    rc = redis_io_cmd_str(rio, &v, "HGET flowdb:flows:%s:stat:down bytes", uid);
    stat_set(flow.get(), "down_bytes", rc, v);
    rc = redis_io_cmd_str(rio, &v, "HGET flowdb:flows:%s:stat:up rate_bps", uid);
    stat_set(flow.get(), "up_bps", rc, v);
    rc = redis_io_cmd_str(rio, &v, "HGET flowdb:flows:%s:stat:down rate_bps", uid);
    stat_set(flow.get(), "down_bps", rc, v);
  }

  {
    json_t *policies = json_object();
    json_object_set_new(flow.get(), "policies", policies);
    int32_t rate = -1;
    redis_io_cmd_int(rio, &rate, "HGET %s best:down_rate", policy);
    profile_rate_set(policies, "down_profile_optimal", rate);
    redis_io_cmd_int(rio, &rate, "HGET %s best:up_rate", policy);
    profile_rate_set(policies, "up_profile_optimal", rate);
    redis_io_cmd_int(rio, &rate, "HGET %s good:down_rate", policy);
    profile_rate_set(policies, "down_profile_nominal", rate);
    redis_io_cmd_int(rio, &rate, "HGET %s good:up_rate", policy);
    profile_rate_set(policies, "up_profile_nominal", rate);
    flow_active_profile_set(policies, uid, "up");
    flow_active_profile_set(policies, uid, "down");
  }

  {
    int32_t up = 0, down = 0;
    bw_limits_get(&up, &down);
    json_object_set_new(flow.get(), "up_limit", json_integer(up));
    json_object_set_new(flow.get(), "down_limit", json_integer(down));
  }
  json_object_set_new(flow.get(), "epoch", json_integer((json_int_t)time(nullptr)));
  log_debug("Jsonized flow %s\n", uid);
  return json_array_append_new(flows_j, flow.release());

drop:
  conns.reset();
  flow.reset();
  log_info("Flow disappeared from under us: %s\n", uid);
  return -1;
}

RestResult rest_handler_flows(RestRequest *req, RestNode *) {
  VQ_ASSERT(curl != ((void *)0));
  if (rest_get_method(req) != REST_GET) return rest_output_bad_request(req);

  JsonPtr out(json_object());
  json_t *flows_j = json_array();
  json_object_set_new(out.get(), "flows", flows_j);

  RestQuery query(req);
  RedisReplyPtr listing;
  std::string mac_copy;
  const char *mac = nullptr;
  const char *uid = nullptr;

  if (char *ip = query.param("ip")) {
    const char *v = nullptr;
    if (redis_io_cmd_str(rio, &v, "GET nodedb:ip:%s:mac", ip) != 0) goto store_failure;
    if (!v) goto done; /* unknown address: the empty listing */
    mac_copy = v;
    mac = mac_copy.c_str();
  } else {
    mac = query.param("mac");
  }

  if (mac) {
    redisReply *r = nullptr;
    if (redis_io_cmd(rio, &r, "SORT flowdb:nodes:%s ALPHA", mac) != 0) goto store_failure;
    listing.reset(r);
  } else if (!(uid = query.param("uid"))) {
    redisReply *r = nullptr;
    if (redis_io_cmd(rio, &r, "SORT flowdb:flows ALPHA") != 0) goto store_failure;
    listing.reset(r);
  }

  if (uid) flow_append(flows_j, uid);
  {
    size_t n = redis_io_array_length(listing.get());
    for (size_t i = 0; i < n; i++) {
      const char *item = nullptr;
      if (redis_io_get_item(listing.get(), i, &item) == 0 && item) flow_append(flows_j, item);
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
