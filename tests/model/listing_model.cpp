/* A plain model of the store-backed listings, one command at a time. */
#include "listing_model.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#include <string>

#include "json/json_util.h"
#include "listing/listing.h"
#include "base/conv.h"
#include "base/log.h"
#include "base/settings.h"
#include "redis_io/redis_io.h"
#include "rest/rest_request.h"
#include "rest/rest_output.h"
#include "rest/rest_tree.h"
#include "rest/rest_query.h"
#include "rest_handlers/rest_blocked.h"
#include "rest_handlers/rest_flows.h"
#include "rest_handlers/rest_handlers.h"
#include "rest_handlers/rest_nodes.h"
#include "rest_handlers/rest_policies.h"
#include "rest_handlers/rest_zones.h"

namespace {

/* The stream's sink takes an item's compact text as jansson dumps it. */
int dump_to_stream(const char *buffer, size_t size, void *data) {
  // The result goes back to json_dump_callback, which stops dumping at the first non-zero one.
  return json_stream_raw((JsonStream *)data, buffer, size);
}

/* Each item built by `build` (NULL: dropped) and written, until the store
 * fails: an item built while it failed holds missing values and is not. */
RestResult write_each(RestRequest *req, const ListingItems &items, const char *name,
                      json_t *(*build)(RedisIo *, const char *)) {
  /* The listing's frame is the daemon's; each item is jansson's own dump. */
  JsonListingWriter writer(req, name);
  // The failure state is read before each item, so once the store has failed no further item is
  // built and no more commands are sent for this listing.
  for (size_t i = 0; i < items.count() && !redis_io_failed(req->store); i++) {
    const char *item = items.at(i);
    JsonPtr built(item ? build(req->store, item) : nullptr);
    // The second look at the store catches a failure during `build`, which may still have returned
    // an object with zeros or gaps in it. `built` frees such an object when the pass ends, and
    // nothing of it has reached the writer yet.
    if (!built || redis_io_failed(req->store)) continue;
    json_dump_callback(built.get(), dump_to_stream, writer.item_begin(), JSON_COMPACT);
    writer.item_end();
  }
  return writer.finish();
}

/* ---- flows ---- */

/* Sets "up_profile_active" or "down_profile_active" (by whether `dir`
 * begins with "d"): 0 for "best", 1 for "good", 2 otherwise. */
int flow_active_profile_set(RedisIo *st, json_t *policies_j, const char *uid, const char *dir) {
  const char *v = nullptr;
  int rc = redis_io_cmd_str(st, &v, "GET flowdb:flows:%s:policy:active:%s", uid, dir);
  // 2 also stands for a missing value and for a failed read. The failure is still reported through
  // `rc`, so the member is set in either case.
  json_int_t value = 2;
  if (rc == 0 && v && strcmp(v, "best") == 0) value = 0;
  if (rc == 0 && v && strcmp(v, "good") == 0) value = 1;
  json_object_set_new(policies_j, dir[0] == 'd' ? "down_profile_active" : "up_profile_active", json_integer(value));
  return rc;
}

// Ends a build half way: dropping the one reference to `flow` frees the members already attached
// to it, and the null result makes write_each skip the item. `uid` must not point into `flow`,
// since it is logged after the release.
json_t *flow_dropped(json_t *flow, const char *uid) {
  json_decref(flow);
  log_info("Flow disappeared from under us: %s\n", uid);
  return nullptr;
}

// Builds one flow with one command per value. A flow without a MAC, a policy or the policy's
// `emit` is dropped, as is one whose group or connection read fails. From the statistics on, a
// missing value becomes a default instead and the flow stays.
json_t *flow_build(RedisIo *st, const char *uid_text) {
  const std::string copy(uid_text);
  const char *uid = copy.c_str();
  json_t *flow = json_object();
  json_set_text(flow, "uid", uid);
  const char *v = nullptr;
  if (redis_io_cmd_str(st, &v, "GET flowdb:flows:%s:macaddr", uid) != 0 || !v) return flow_dropped(flow, uid);
  json_set_text(flow, "mac", v);
  if (redis_io_cmd_str(st, &v, "GET flowdb:flows:%s:policy", uid) != 0 || !v) return flow_dropped(flow, uid);
  // The policy's text is itself the key of the hash read next, and `v` is reused by each of those
  // reads, so the text is kept in a buffer of its own. Keys longer than 127 bytes are cut to that
  // length.
  char policy[128];
  snprintf(policy, sizeof policy, "%s", v);
  if (redis_io_cmd_str(st, &v, "HGET %s emit", policy) != 0 || !v) return flow_dropped(flow, uid);
  json_set_text(flow, "name", v);
  // The group is optional: a failed read drops the flow, while a missing value only leaves the
  // member out.
  if (redis_io_cmd_str(st, &v, "HGET %s group", policy) != 0) return flow_dropped(flow, uid);
  if (v) json_set_text(flow, "group", v);

  redisReply *conns = nullptr;
  // ALPHA sorts the connections as text, so which one comes first depends on their contents and
  // not on the store's internal order.
  if (redis_io_cmd(st, &conns, "SORT flowdb:flows:%s:connections ALPHA", uid) != 0) return flow_dropped(flow, uid);
  RedisReplyPtr hold(conns);
  const size_t count = redis_io_array_length(conns);
  json_object_set_new(flow, "connections", json_integer((json_int_t)count));
  // Only the first connection is described, though `connections` counts them all. A flow without
  // connections is still listed, with a count of 0 and without the five address members.
  if (count > 0) {
    const char *conn = nullptr;
    if (redis_io_get_item(conns, 0, &conn) != 0) return flow_dropped(flow, uid);
    /* strtok's fields: runs of commas separate, empty fields do not count. */
    static const char *const names[5] = {"protocol", "src_ip", "src_port", "dst_ip", "dst_port"};
    std::string fields[5];
    int n = 0;
    for (const char *p = conn; *p && n < 5;) {
      if (*p == ',') {
        p++;
        continue;
      }
      const size_t len = strcspn(p, ",");
      fields[n++].assign(p, len);
      p += len;
    }
    if (n < 5) return flow_dropped(flow, uid);
    for (int i = 0; i < 5; i++) json_set_textn(flow, names[i], fields[i].data(), fields[i].size());
  }
  // The connection's text has been copied into `fields` and the JSON object, so the reply can go
  // before the next commands are sent.
  hold.reset();

  static const char *const stats[4][2] = {{"up_bytes", "HGET flowdb:flows:%s:stat:up bytes"},
                                          {"down_bytes", "HGET flowdb:flows:%s:stat:down bytes"},
                                          {"up_bps", "HGET flowdb:flows:%s:stat:up rate_bps"},
                                          {"down_bps", "HGET flowdb:flows:%s:stat:down rate_bps"}};
  // These reads do not drop the flow: a failed or missing one counts as "0". If the whole store
  // has failed, write_each discards the item afterwards.
  for (const auto &stat : stats) {
    int rc = redis_io_cmd_str(st, &v, stat[1], uid);
    json_object_set_new(flow, stat[0], json_integer((json_int_t)conv_strtoll(rc != 0 || !v ? "0" : v, nullptr)));
  }

  // `flow` takes over the reference on the next line, so `policies` is only borrowed from there on
  // and must not be released separately.
  json_t *policies = json_object();
  json_object_set_new(flow, "policies", policies);
  static const char *const rates[4][2] = {{"down_profile_optimal", "HGET %s best:down_rate"},
                                          {"up_profile_optimal", "HGET %s best:up_rate"},
                                          {"down_profile_nominal", "HGET %s good:down_rate"},
                                          {"up_profile_nominal", "HGET %s good:up_rate"}};
  for (const auto &rate : rates) {
    // The preset -1 marks a rate that was not read. It and any negative stored rate are shown as
    // 0, and the profile object is present in either case.
    int32_t r = -1;
    redis_io_cmd_int(st, &r, rate[1], policy);
    json_t *profile = json_object();
    json_object_set_new(profile, "rate", json_integer(r < 0 ? 0 : r));
    json_object_set_new(policies, rate[0], profile);
  }
  flow_active_profile_set(st, policies, uid, "up");
  flow_active_profile_set(st, policies, uid, "down");

  int32_t up = 0, down = 0;
  bw_limits_get(st, &up, &down);
  json_object_set_new(flow, "up_limit", json_integer(up));
  json_object_set_new(flow, "down_limit", json_integer(down));
  json_object_set_new(flow, "epoch", json_integer((json_int_t)time(nullptr)));
  return flow;
}

// Which flows are listed is decided by flows_listing, and the model supplies just the step that
// writes them. The lambda captures nothing and hands the chosen items to write_each with
// flow_build.
RestResult model_flows(RestRequest *req, RestNode *) {
  return flows_listing(
      req, [](RestRequest *r, const ListingItems &items) { return write_each(r, items, "flows", flow_build); });
}

/* ---- nodes ---- */

json_t *node_dropped(json_t *node, const char *mac) {
  json_decref(node);
  log_notice("Node disappeared from under us: %s\n", mac);
  return nullptr;
}

// Builds one node as an object with two members, `Pipeline` for the stored values and `UI` for the
// stored user data. A missing value leaves its member out or gives a default, while a failed read
// drops the node, except in the address items and the flow sums.
json_t *node_build(RedisIo *st, const char *mac_text) {
  const std::string copy(mac_text);
  const char *mac = copy.c_str();
  json_t *node = json_object();
  json_t *pipe_j = json_object();
  json_object_set_new(node, "Pipeline", pipe_j);
  json_set_text(pipe_j, "uid", mac);
  json_set_text(pipe_j, "mac_addr", mac);

  redisReply *addrs = nullptr;
  if (redis_io_cmd(st, &addrs, "SORT nodedb:mac:%s:ipaddr ALPHA", mac) != 0) return node_dropped(node, mac);
  RedisReplyPtr hold(addrs);
  json_t *list = json_array();
  json_object_set_new(pipe_j, "ip_addr_list", list);
  std::string first;
  bool have_first = false;
  for (size_t i = 0; i < redis_io_array_length(addrs); i++) {
    const char *ip = nullptr;
    if (redis_io_get_item(addrs, i, &ip) != 0 || !ip) continue;
    json_t *s = json_string(ip);
    // json_string gives null for text that is not valid UTF-8, and such an address is skipped.
    // `first` is taken only after a successful append, so `ip_addr` equals the first element of
    // `ip_addr_list` and is absent when that list is empty.
    if (s && json_array_append_new(list, s) == 0 && !have_first) {
      first = ip;
      have_first = true;
    }
  }
  if (have_first) json_set_text(pipe_j, "ip_addr", first.c_str());
  hold.reset();

  const char *v = nullptr;
  json_int_t prio = 255;
  if (redis_io_cmd_str(st, &v, "GET nodedb:mac:%s:type", mac) != 0) return node_dropped(node, mac);
  // The member gets its place ahead of `type` now and its final value after the priority reads,
  // through this borrowed pointer. 255 remains if no priority is stored.
  json_t *prio_j = json_integer(prio);
  json_object_set_new(pipe_j, "default_prio", prio_j);
  if (v) {
    json_set_text(pipe_j, "type", v);
    // The type is copied because `v` is overwritten by the very command that uses the type in its
    // key.
    const std::string type(v);
    if (redis_io_cmd_str(st, &v, "GET nodedb:type:%s:priority", type.c_str()) != 0) return node_dropped(node, mac);
    if (v) prio_read(v, false, &prio);
  } else {
    if (redis_io_cmd_str(st, &v, "GET nodedb:type:Unknown:priority") != 0) return node_dropped(node, mac);
    if (v) prio_read(v, true, &prio);
  }
  json_integer_set(prio_j, prio);

  if (redis_io_cmd_str(st, &v, "GET nodedb:mac:%s:name", mac) != 0) return node_dropped(node, mac);
  if (v) json_set_text(pipe_j, "name", v);
  /* The link as snprintf writes it into 64 bytes, then cut at the last
   * whole UTF-8 character. */
  char link[64];
  snprintf(link, sizeof link, "%s/api/flows?mac=%s", opts.uri_prefix, mac);
  size_t len = strlen(link);
  // A length of 63 means either an exact fit or a cut, and only the full text tells which. With a
  // three-byte character at bytes 62 to 64, whole[63] is a continuation byte, so `len` steps back
  // to 62, where the character starts, and the link keeps 62 bytes. An exact fit is left as it is.
  if (len == sizeof link - 1) {
    std::string whole = std::string(opts.uri_prefix) + "/api/flows?mac=" + mac;
    if (whole.size() > len)
      while (len > 0 && ((unsigned char)whole[len] & 0xc0) == 0x80) len--;
    link[len] = 0;
  }
  json_set_text(pipe_j, "connections", link);

  if (redis_io_cmd_str(st, &v, "GET nodedb:mac:%s:rssi", mac) != 0) return node_dropped(node, mac);
  // Without a stored value both members are absent, so a missing `wireless` differs from a false
  // one. A stored "-1" gives RSSI -1 and wireless false.
  if (v) {
    int32_t rssi = conv_atoi32(v);
    json_object_set_new(pipe_j, "RSSI", json_integer(rssi));
    json_object_set_new(pipe_j, "wireless", json_boolean(rssi >= 0));
  }
  if (redis_io_cmd_str(st, &v, "GET nodedb:mac:%s:connected", mac) != 0) return node_dropped(node, mac);
  if (v) json_set_text(pipe_j, "connected", v);
  if (redis_io_cmd_str(st, &v, "GET nodedb:mac:%s:expiry", mac) != 0) return node_dropped(node, mac);
  // The comparison is on the text: only exactly "0" makes the node static, and no stored expiry
  // leaves the member out.
  if (v) json_object_set_new(pipe_j, "static", json_boolean(strcmp(v, "0") == 0));
  json_object_set_new(pipe_j, "epoch_last_change", json_integer((json_int_t)time(nullptr)));
  json_object_set_new(pipe_j, "epoch", json_integer((json_int_t)time(nullptr)));

  int32_t up_limit = 0, down_limit = 0;
  bw_limits_get(st, &up_limit, &down_limit);
  json_object_set_new(pipe_j, "up_limit", json_integer(up_limit));
  json_object_set_new(pipe_j, "down_limit", json_integer(down_limit));

  /* Sums modulo 2^64 of each flow's two byte counts, two reads per flow. */
  uint64_t up = 0, down = 0;
  redisReply *flows = nullptr;
  // A failed listing of the flows does not drop the node here, and the sums stay 0. The sums are
  // unsigned so that wrapping is well defined, and a negative count still subtracts: "5" and "-1"
  // add up to 4.
  if (redis_io_cmd(st, &flows, "SORT flowdb:nodes:%s ALPHA", mac) == 0) {
    RedisReplyPtr flows_hold(flows);
    for (size_t i = 0; i < redis_io_array_length(flows); i++) {
      const char *uid = nullptr;
      if (redis_io_get_item(flows, i, &uid) != 0 || !uid) continue;
      const std::string flow(uid);
      if (redis_io_cmd_str(st, &v, "HGET flowdb:flows:%s:stat:up bytes", flow.c_str()) == 0 && v)
        up += (uint64_t)conv_strtoll(v, nullptr);
      if (redis_io_cmd_str(st, &v, "HGET flowdb:flows:%s:stat:down bytes", flow.c_str()) == 0 && v)
        down += (uint64_t)conv_strtoll(v, nullptr);
    }
  }
  json_object_set_new(pipe_j, "up", json_integer((json_int_t)up));
  json_object_set_new(pipe_j, "down", json_integer((json_int_t)down));

  if (redis_io_cmd_str(st, &v, "GET nodedb:mac:%s:uidata", mac) != 0) return node_dropped(node, mac);
  // With no flags json_loads accepts only an object or an array at the top level. Stored text such
  // as "5" or broken JSON therefore gives null and is shown as an empty object, as is missing
  // data.
  json_t *ui = v ? json_loads(v, 0, nullptr) : nullptr;
  json_object_set_new(node, "UI", ui ? ui : json_object());
  return node;
}

RestResult model_nodes(RestRequest *req, RestNode *node) {
  if (req->method != REST_GET) return rest_handler_nodes(req, node);
  RestQuery query(req);
  std::string ip_mac;
  const char *mac = nullptr;
  RestResult named = listing_query_mac(req, &query, "nodes", {"uid", "mac"}, &ip_mac, &mac);
  if (named != REST_OK) return named;
  RedisTextList listing;
  // The full node set is read only when the query named no node. Otherwise `listing` stays empty
  // and `mac` is the single item. `ip_mac` and `listing` are locals here so that they last until
  // write_each has returned.
  if (!mac && listing_sort(req->store, &listing, "SORT nodedb:nodeset ALPHA") != 0) return rest_store_failure(req);
  return write_each(req, ListingItems{mac, &listing}, "nodes", node_build);
}

/* ---- rates ---- */

/* Per node, its flows that have a MAC, with their two rates, three reads
 * per flow; the sums modulo 2^64. */
json_t *rate_build(RedisIo *st, const char *mac_text) {
  const std::string mac(mac_text);
  uint64_t up = 0, down = 0;
  json_int_t n = 0;
  redisReply *flows = nullptr;
  // If the flows cannot be listed, the node still gets an object with zeros, since this builder
  // does not return null itself. write_each drops it when the store has failed.
  if (redis_io_cmd(st, &flows, "SORT flowdb:nodes:%s ALPHA", mac.c_str()) == 0) {
    RedisReplyPtr flows_hold(flows);
    for (size_t i = 0; i < redis_io_array_length(flows); i++) {
      const char *uid = nullptr, *v = nullptr;
      if (redis_io_get_item(flows, i, &uid) != 0 || !uid) continue;
      const std::string flow(uid);
      // Only flows with a MAC are counted and summed. With three flows of which one has none,
      // `flows` is 2 and seven reads are sent: three for the MACs and two rates for each of the
      // other two.
      if (redis_io_cmd_str(st, &v, "GET flowdb:flows:%s:macaddr", flow.c_str()) != 0 || !v) continue;
      n++;
      if (redis_io_cmd_str(st, &v, "HGET flowdb:flows:%s:stat:up rate_bps", flow.c_str()) == 0 && v)
        up += (uint64_t)conv_strtoll(v, nullptr);
      if (redis_io_cmd_str(st, &v, "HGET flowdb:flows:%s:stat:down rate_bps", flow.c_str()) == 0 && v)
        down += (uint64_t)conv_strtoll(v, nullptr);
    }
  }
  json_t *rate = json_object();
  json_set_text(rate, "mac", mac.c_str());
  json_object_set_new(rate, "flows", json_integer(n));
  json_object_set_new(rate, "up_bps", json_integer((json_int_t)up));
  json_object_set_new(rate, "down_bps", json_integer((json_int_t)down));
  return rate;
}

RestResult model_rates(RestRequest *req, RestNode *node) {
  if (req->method != REST_GET) return rest_handler_rates(req, node);
  RedisTextList listing;
  if (listing_sort(req->store, &listing, "SORT nodedb:nodeset ALPHA") != 0) return rest_store_failure(req);
  return write_each(req, ListingItems{nullptr, &listing}, "rates", rate_build);
}

/* ---- zones ---- */

void zone_append(RedisIo *st, json_t *zones_j, int32_t id) {
  // The zone's existence is not checked here, so an id without a hash gives an object holding only
  // `ZoneID`.
  json_t *zone = json_object();
  json_object_set_new(zone, "ZoneID", json_integer(id));
  const char *v = nullptr;
  if (redis_io_cmd_str(st, &v, "HGET settings:zone:%d %s", id, "name") == 0 && v) {
    char name[ZONE_NAME_MAX + 1];
    // The stored name is decoded before the next read reuses `v`. "48656c6c6f" becomes "Hello",
    // and the buffer has room for the longest name and its terminator.
    hex_decode(name, sizeof name, v);
    json_set_text(zone, "name", name);
  }
  // The hash fields double as the JSON member names, and each one that is missing is left out
  // rather than shown as 0.
  for (const char *field : {"bw:up", "bw:down", "weight:up", "weight:down"})
    if (redis_io_cmd_str(st, &v, "HGET settings:zone:%d %s", id, field) == 0 && v)
      json_object_set_new(zone, field, json_integer(conv_strtol32(v, nullptr)));
  json_array_append_new(zones_j, zone);
}

RestResult model_zones(RestRequest *req, RestNode *node) {
  if (req->method != REST_GET) return rest_handler_zones(req, node);
  RedisIo *st = req->store;
  const char *v = nullptr;
  int32_t max = 0;
  // A missing maximum leaves 0, so id 0 is still probed. The check that follows separates this
  // case from a store that failed.
  if (redis_io_cmd_str(st, &v, "GET settings:max_zone_id") == 0 && v) max = conv_strtol32(v, nullptr);
  if (redis_io_failed(st)) return rest_store_failure(req);
  JsonPtr out(json_object());
  json_t *zones_j = json_array();
  json_object_set_new(out.get(), "zones", zones_j);
  RestQuery query(req);
  // A requested id is listed as it was parsed, without comparing it to the maximum or asking
  // whether the zone exists.
  if (const char *zoneid = query.param("zoneid")) {
    zone_append(st, zones_j, conv_strtol32(zoneid, nullptr));
  } else {
    // The counter is wider than `max` so that a maximum of INT32_MAX cannot overflow it and the
    // loop still ends. A maximum of 3 probes the four ids 0 to 3, and a negative one probes none.
    for (int64_t id = 0; id <= max; id++) {
      int32_t exists = -1;
      if (redis_io_cmd_int(st, &exists, "EXISTS settings:zone:%d", (int32_t)id) == 0 && exists == 1)
        zone_append(st, zones_j, (int32_t)id);
    }
  }
  // Single failed reads above only leave gaps, so this one check keeps a partial listing from
  // being answered. `out` frees the tree on that path, and otherwise release() hands it to the
  // request.
  if (redis_io_failed(st)) return rest_store_failure(req);
  req->json_out = out.release();
  return REST_OK_JSON;
}

/* ---- policies ---- */

RestResult model_policies(RestRequest *req, RestNode *) {
  RedisIo *st = req->store;
  redisReply *tags = nullptr;
  int rc = redis_io_cmd(st, &tags, "HGETALL policydb:tags");
  RedisReplyPtr hold(tags);
  if (rc != 0) return rest_store_failure(req, "Failed to get tag list.");
  JsonPtr out(json_object());
  // HGETALL answers with a flat array of fields and values in turn, so the values sit at the odd
  // indexes: a reply of four elements is visited at i = 1 and i = 3, with the keys at 0 and 2.
  for (size_t i = 1; i < redis_io_array_length(tags); i += 2) {
    const char *key = nullptr, *name = nullptr;
    int rc_key = redis_io_get_item(tags, i - 1, &key);
    if (redis_io_get_item(tags, i, &name) != 0 || rc_key != 0) {
      log_error("Bad policy item.\n");
      continue;
    }
    // Several tags may carry the same policy name. The first that yields an object wins, and later
    // ones send no commands.
    if (json_object_get(out.get(), name)) continue;
    redisReply *emit = nullptr, *type = nullptr;
    redis_io_cmd(st, &emit, CMD_EMIT, name);
    redis_io_cmd(st, &type, CMD_TYPE, name);
    // Both replies are held until the policy object has been made from them. A command that failed
    // may leave its pointer null, which is passed on as it is, and the store's state is checked
    // after the loop.
    RedisReplyPtr emit_hold(emit), type_hold(type);
    json_t *policy = policy_object_make(name, emit, type);
    if (policy && json_object_set_new(out.get(), name, policy) != 0) log_error("Failed to set policy object on json.\n");
  }
  if (redis_io_failed(st)) return rest_store_failure(req);
  req->json_out = out.release();
  return REST_OK_JSON;
}

/* ---- blocked ---- */

json_t *blocked_strings(RedisIo *st, const char *cmd, const char *arg) {
  // The result is an array even when the command fails, so callers can attach it unchecked.
  // model_blocked looks for the store's failure once all lists are built.
  json_t *list = json_array();
  redisReply *r = nullptr;
  if (redis_io_cmd(st, &r, cmd, arg) != 0) return list;
  RedisReplyPtr hold(r);
  for (size_t i = 0; i < redis_io_array_length(r); i++) {
    const char *text = nullptr;
    if (redis_io_get_item(r, i, &text) != 0 || !text) continue;
    json_t *s = json_string(text);
    if (s) json_array_append_new(list, s);
  }
  return list;
}

json_t *blocked_family(RedisIo *st, const BlockedFamily &family, const char *cmd) {
  json_t *list = json_array();
  const size_t plen = strlen(family.prefix);
  for (const redisReply *key : family.keys) {
    const std::string text(key->str);
    // A key that begins with the family's prefix is named by the rest: with the prefix "a:b:" the
    // key "a:b:x" gives "x". Any other key keeps its full text. The same name is the entry's only
    // member and the argument of `cmd`.
    const char *name = strncmp(text.c_str(), family.prefix, plen) == 0 ? text.c_str() + plen : text.c_str();
    json_t *entry = json_object();
    json_object_set_new(entry, name, blocked_strings(st, cmd, name));
    json_array_append_new(list, entry);
  }
  return list;
}

RestResult model_blocked(RestRequest *req, RestNode *) {
  RedisIo *st = req->store;
  // The families in `found` refer to keys inside store replies, so it has to outlive both
  // blocked_family calls.
  BlockedKeys found;
  blocked_keys_find(st, &found);
  JsonPtr out(json_object());
  json_object_set_new(out.get(), "blocked-nodes", blocked_strings(st, CMD_NODES, ""));
  json_object_set_new(out.get(), "blocked-flows", blocked_family(st, found.flows, CMD_FLOWS));
  json_object_set_new(out.get(), "block-rules", blocked_family(st, found.rules, CMD_RULES));
  if (redis_io_failed(st)) return rest_store_failure(req);
  req->json_out = out.release();
  return REST_OK_JSON;
}

// Each pair is used in both directions, so a handler may appear only once in the table for the
// daemon's to be restored exactly.
const struct {
  RestHandler daemon, model;
} swaps[] = {{rest_handler_flows, model_flows},
             {rest_handler_nodes, model_nodes},
             {rest_handler_rates, model_rates},
             {rest_handler_zones, model_zones},
             {rest_handler_policies, model_policies},
             {rest_handler_blocked, model_blocked}};

}  // namespace

// Walks the ring of resource nodes until it is back at its head, which is itself left alone. Nodes
// whose handler is not in the table are untouched, and a repeated call with the same `on` finds
// nothing left to swap.
void listing_model_install(bool on) {
  for (RestNode *n = rest_get_next(&node_list); n && n != &node_list; n = rest_get_next(n))
    for (const auto &swap : swaps) {
      if (on && n->handler_fn == swap.daemon) n->handler_fn = swap.model;
      if (!on && n->handler_fn == swap.model) n->handler_fn = swap.daemon;
    }
}
