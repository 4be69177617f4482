/* Nodes resource: node listings and user-interface data writes. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <memory>
#include <string>

#include "json/json_compact.h"
#include "json/json_stream.h"
#include "json/json_util.h"
#include "base/conv.h"
#include "base/log.h"
#include "base/settings.h"
#include "base/vq_assert.h"
#include "listing/listing.h"
#include "rest/rest_query.h"
#include "rest_handlers/rest_nodes.h"
#include "rest/rest_output.h"

void prio_read(const char *text, bool unknown_type, json_int_t *prio) {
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

/* The command texts of a node's reads. A merged read's answer is taken as
 * the single read it stands for, whose text its log lines quote. */
static const char CMD_IPADDR[] = "SORT nodedb:mac:%s:ipaddr ALPHA";
static const char CMD_TYPE[] = "GET nodedb:mac:%s:type";
static const char CMD_TYPE_PRIO[] = "GET nodedb:type:%s:priority";
static const char CMD_UNKNOWN_PRIO[] = "GET nodedb:type:Unknown:priority";
static const char CMD_NAME[] = "GET nodedb:mac:%s:name";
static const char CMD_RSSI[] = "GET nodedb:mac:%s:rssi";
static const char CMD_CONNECTED[] = "GET nodedb:mac:%s:connected";
static const char CMD_EXPIRY[] = "GET nodedb:mac:%s:expiry";
static const char CMD_FLOWS[] = "SORT flowdb:nodes:%s ALPHA";
static const char CMD_UP_BYTES[] = "HGET flowdb:flows:%s:stat:up bytes";
static const char CMD_DOWN_BYTES[] = "HGET flowdb:flows:%s:stat:down bytes";
static const char CMD_UIDATA[] = "GET nodedb:mac:%s:uidata";

/* The node's "connections" link: at most 63 bytes, cut at the last whole
 * character (the byte after them tells whether the cut falls inside one). */
static void node_connections_link(char (&link)[65], const char *mac) {
  /* "%s/api/flows?mac=%s" as snprintf into the buffer writes it, without
   * the formatting: what is left over beyond 64 bytes only tells that the
   * link is cut. */
  size_t len = 0;
  for (const char *part : {opts.uri_prefix, "/api/flows?mac=", mac}) {
    const size_t n = strnlen(part, sizeof link - 1 - len);
    memcpy(link + len, part, n);
    len += n;
  }
  link[len] = 0;
  if (len > 63) {
    len = 63;
    while (len > 0 && ((unsigned char)link[len] & 0xc0) == 0x80) len--;
    link[len] = 0;
  }
}

/* A node's members as its reads give them: the texts and the
 * address answer stay in their slots until the batch is released. */
struct NodeRecord {
  const redisReply *addrs;
  json_int_t prio;
  const char *type, *name, *connected, *expiry;
  bool has_rssi;
  int32_t rssi;
  int32_t up_limit, down_limit;
  uint64_t up, down;
  /* The stored UI text when it is its own compact dump, else its parse. */
  const char *ui_text;
  size_t ui_len;
  JsonPtr ui;
};

/* Where one node's answers come from: its own
 * slots in `pipe` (OWN_M_ order: its addresses, and its flows with their
 * byte counts); its plain values, elements from `index` on of the batch's
 * MGET at `values`; its type's priority, from the request's cache
 * (`prio_cached`) or the read at `prio`; the request's shared reads in
 * `shared_pipe` (the Unknown type's priority, then the two limits). */
enum { OWN_M_IPADDR, OWN_M_FLOWS, OWN_M_READS };
/* Nodes per batch. Each batch is a round trip of its own (two, while
 * types are new), so fewer and larger ones answer sooner; its pipeline
 * holds the request's shared reads, the batch's MGET, its nodes' own reads
 * and at most one priority read per node. */
enum { NODE_BATCH = 64 };
/* The first batch is smaller: nothing is written until its answers are in. */
enum { NODE_FIRST_BATCH = 16 };
static_assert(3 + 1 + NODE_BATCH * (OWN_M_READS + 1) <= REDIS_PIPE_SLOTS, "a batch of nodes fits a pipeline");
enum { VAL_TYPE, VAL_NAME, VAL_RSSI, VAL_CONNECTED, VAL_EXPIRY, VAL_UIDATA, VAL_READS };
/* A node's answers: its lookup is its type's priority read. */
typedef ListingSlots NodeSlots;

/* The node's flows with their byte counts in one SORT: per flow the
 * "bytes" fields of its two stat hashes (nil for a hash that is missing or
 * of another type, as HGET reads those). The UIDs themselves are not
 * needed: the elements of a SORT are always texts, so every flow the SORT
 * gives counts. */
static const char CMD_FLOWS_BYTES[] =
    "SORT flowdb:nodes:%s ALPHA GET flowdb:flows:*:stat:up->bytes GET flowdb:flows:*:stat:down->bytes";

static int node_value(const NodeSlots &rd, size_t i, const char **v, const char *cmd) {
  return redis_io_reply_str(rd.pipe->take_element(rd.values, rd.index + i, cmd), v, cmd);
}

/* "up" and "down": the byte counts of the node's flows, summed modulo 2^64
 * so that absurd store values cannot overflow a signed sum. A flow listing
 * the store gives no answer for counts as none. */
static void node_byte_counts_merged(const NodeSlots &rd, uint64_t *up_sum, uint64_t *down_sum) {
  uint64_t up = 0, down = 0;
  const redisReply *r = rd.pipe->take_merged(rd.own + OWN_M_FLOWS, CMD_FLOWS);
  if (r) {
    const size_t n = r->type == REDIS_REPLY_ARRAY ? r->elements / 2 : 0;
    RedisIo *io = rd.pipe->io();
    for (size_t i = 0; i < n; i++) {
      const char *v = nullptr;
      if (redis_io_reply_str(redis_io_merged_element(io, r, 2 * i, SIZE_MAX, CMD_UP_BYTES), &v, CMD_UP_BYTES) == 0 &&
          v)
        up += (uint64_t)conv_strtoll(v, nullptr);
      if (redis_io_reply_str(redis_io_merged_element(io, r, 2 * i + 1, SIZE_MAX, CMD_DOWN_BYTES), &v,
                             CMD_DOWN_BYTES) == 0 &&
          v)
        down += (uint64_t)conv_strtoll(v, nullptr);
    }
  }
  *up_sum = up;
  *down_sum = down;
}

/* A node's reads, in the order of its members, each as the single read it
 * stands for (its log lines included), into `f`; false when a read found
 * no answer or a key of another type, which drops the node. */
static bool node_record_read(NodeRecord *f, const NodeSlots &rd) {
  if (redis_io_read(rd.pipe, rd.own + OWN_M_IPADDR, &f->addrs, CMD_IPADDR) != 0) return false;
  f->prio = 255;
  if (node_value(rd, VAL_TYPE, &f->type, CMD_TYPE) != 0) return false;
  const char *v = nullptr;
  if (f->type) {
    const redisReply *p = rd.cached ? (redis_io_failed(rd.pipe->io()) ? nullptr : rd.cached)
                                          : rd.lookup_pipe->take(rd.lookup, CMD_TYPE_PRIO);
    if (redis_io_reply_str(p, &v, CMD_TYPE_PRIO) != 0) return false;
    if (v) prio_read(v, false, &f->prio);
  } else {
    if (redis_io_read_str(rd.shared_pipe, rd.shared, &v, CMD_UNKNOWN_PRIO) != 0) return false;
    if (v) prio_read(v, true, &f->prio);
  }
  if (node_value(rd, VAL_NAME, &f->name, CMD_NAME) != 0) return false;
  if (node_value(rd, VAL_RSSI, &v, CMD_RSSI) != 0) return false;
  f->has_rssi = v != nullptr;
  f->rssi = v ? conv_atoi32(v) : 0;
  if (node_value(rd, VAL_CONNECTED, &f->connected, CMD_CONNECTED) != 0) return false;
  if (node_value(rd, VAL_EXPIRY, &f->expiry, CMD_EXPIRY) != 0) return false;
  bw_limits_read(rd.shared_pipe, rd.shared + 1, &f->up_limit, &f->down_limit);
  node_byte_counts_merged(rd, &f->up, &f->down);
  if (node_value(rd, VAL_UIDATA, &v, CMD_UIDATA) != 0) return false;
  f->ui_text = nullptr;
  f->ui_len = v ? strlen(v) : 0;
  if (v && json_is_compact_dump(v, f->ui_len))
    f->ui_text = v;
  else
    f->ui.reset(v ? json_loads(v, 0, nullptr) : nullptr);
  return true;
}

/* The stream's sink takes the UI object's compact text as it is dumped. */
static int node_ui_dump(const char *buffer, size_t size, void *data) {
  JsonStream *s = (JsonStream *)data;
  return json_stream_raw(s, buffer, size);
}

/* The node object, written straight to the listing. */
static void node_record_write(JsonStream *s, const NodeRecord &f, const char *mac) {
  json_stream_open_object(s, nullptr);
  json_stream_open_object(s, "Pipeline");
  json_stream_text(s, "uid", mac);
  json_stream_text(s, "mac_addr", mac);
  json_stream_open_array(s, "ip_addr_list");
  const char *first = nullptr;
  const size_t n = redis_io_array_length(f.addrs);
  for (size_t i = 0; i < n; i++) {
    const char *ip = nullptr;
    if (redis_io_get_item(f.addrs, i, &ip) != 0 || !ip) continue;
    if (json_stream_text(s, nullptr, ip) == 0 && !first) first = ip;
  }
  json_stream_close(s);
  json_stream_text(s, "ip_addr", first);
  json_stream_int(s, "default_prio", f.prio);
  json_stream_text(s, "type", f.type);
  json_stream_text(s, "name", f.name);
  char link[65];
  node_connections_link(link, mac);
  json_stream_text(s, "connections", link);
  if (f.has_rssi) {
    json_stream_int(s, "RSSI", f.rssi);
    json_stream_bool(s, "wireless", f.rssi >= 0);
  }
  json_stream_text(s, "connected", f.connected);
  if (f.expiry) json_stream_bool(s, "static", strcmp(f.expiry, "0") == 0);
  const long long now = (long long)time(nullptr);
  json_stream_int(s, "epoch_last_change", now);
  json_stream_int(s, "epoch", now);
  json_stream_int(s, "up_limit", f.up_limit);
  json_stream_int(s, "down_limit", f.down_limit);
  json_stream_int(s, "up", (long long)(json_int_t)f.up);
  json_stream_int(s, "down", (long long)(json_int_t)f.down);
  json_stream_close(s);
  if (f.ui_text) {
    json_stream_key(s, "UI");
    json_stream_raw(s, f.ui_text, f.ui_len);
  } else if (f.ui) {
    json_stream_key(s, "UI");
    json_dump_callback(f.ui.get(), node_ui_dump, s, JSON_COMPACT);
  } else {
    json_stream_open_object(s, "UI");
    json_stream_close(s);
  }
  json_stream_close(s);
}

/* One node of the listing: read, then written to `writer` without a JSON
 * object being built. */
static void node_stream_one(JsonListingWriter *writer, const char *mac_text, const NodeSlots &rd) {
  const std::string mac(mac_text);
  NodeRecord f;
  if (!node_record_read(&f, rd)) {
    f.ui.reset();
    log_notice("Node disappeared from under us: %s\n", mac.c_str());
    return;
  }
  /* A read that failed stands in the record as a missing value: the node
   * is not written, and the reply fails. */
  if (redis_io_failed(rd.pipe->io())) return;
  node_record_write(writer->item_begin(), f, mac.c_str());
  writer->item_end();
}

/* The priority answers of the node types read so far in a request: each
 * type's is read once, whatever number of nodes share it. A full table,
 * or a type name too long for it, reads further ones per batch. */
enum { TYPE_CACHE = 16, TYPE_NAME = 64 };
typedef ListingReplyCache<TYPE_CACHE, TYPE_NAME> TypeCache;

/* One batch of a node listing: its lookups are the type priorities. */
typedef ListingBatch<NODE_BATCH> NodeBatch;

/* Appends the own reads of the batch of items from `start` on: one MGET
 * of every node's plain values, and per node its addresses and its flows. */
static void node_batch_queue_own(NodeBatch *batch, const ListingItems &items, size_t start, size_t most) {
  static const char *const suffixes[VAL_READS] = {":type", ":name", ":rssi", ":connected", ":expiry", ":uidata"};
  RedisPipe *pipe = batch->pipe;
  listing_batch_queue(batch, items, start, most, "MGET", "nodedb:mac:", suffixes, VAL_READS, [pipe](const char *mac) {
    size_t own = pipe->append(CMD_IPADDR, mac);
    pipe->append(CMD_FLOWS_BYTES, mac);
    return own;
  });
}

/* Appends the batch's type priority reads to `into`: one per type the
 * cache lacks. The batch's own reads must be in. */
static void node_batch_queue_prios(NodeBatch *batch, const TypeCache &cache, RedisPipe *into) {
  batch->lookup_pipe = into;
  for (size_t k = 0; k < batch->len; k++) {
    batch->lookup[k] = REDIS_PIPE_NONE;
    batch->cached[k] = nullptr;
    if (batch->own[k] == REDIS_PIPE_NONE) continue;
    const char *type = batch->pipe->peek_element_text(batch->values, batch->index[k] + VAL_TYPE);
    if (!type) continue;
    if ((batch->cached[k] = cache.find(type))) continue;
    for (size_t j = 0; j < k && batch->lookup[k] == REDIS_PIPE_NONE; j++) {
      const char *other = batch->lookup[j] == REDIS_PIPE_NONE
                              ? nullptr
                              : batch->pipe->peek_element_text(batch->values, batch->index[j] + VAL_TYPE);
      if (other && strcmp(other, type) == 0) batch->lookup[k] = batch->lookup[j];
    }
    if (batch->lookup[k] == REDIS_PIPE_NONE) batch->lookup[k] = into->append(CMD_TYPE_PRIO, type);
  }
}

/* Keeps the batch's priority answers for the rest of the request. */
static void node_batch_keep_prios(NodeBatch *batch, TypeCache *cache) {
  for (size_t k = 0; k < batch->len && cache->count < TYPE_CACHE; k++) {
    if (batch->lookup[k] == REDIS_PIPE_NONE) continue;
    const char *type = batch->pipe->peek_element_text(batch->values, batch->index[k] + VAL_TYPE);
    if (!type || strlen(type) >= TYPE_NAME || cache->find(type)) continue;
    redisReply *r = batch->lookup_pipe->detach(batch->lookup[k]);
    if (!r) continue;
    memcpy(cache->names[cache->count], type, strlen(type) + 1);
    cache->reply[cache->count++] = r;
  }
}

/* The listing of `items`, written to `out` node by node (listing_batches);
 * the priorities of types not read before in the request are the reads
 * that need a batch's answers. */
static RestResult nodes_stream(RestRequest *req, const ListingItems &items) {
  RedisPipe first(req->store), second(req->store);
  TypeCache cache;
  const size_t shared = first.append(CMD_UNKNOWN_PRIO);
  bw_limits_queue(&first);
  NodeBatch batches[2] = {{&first, first.end()}, {&second, 0}};
  JsonListingWriter writer(req, "nodes");
  listing_batches(
      req, batches, items.count(), NODE_FIRST_BATCH, NODE_BATCH,
      [&](NodeBatch *batch, size_t start, size_t most) { node_batch_queue_own(batch, items, start, most); },
      [&](NodeBatch *batch, RedisPipe *into) { node_batch_queue_prios(batch, cache, into); },
      [&](const NodeBatch &cur) {
        listing_batch_each(cur, items, req, &first, shared,
                           [&](const char *mac, const NodeSlots &rd) { node_stream_one(&writer, mac, rd); });
      },
      [&](NodeBatch *batch) { node_batch_keep_prios(batch, &cache); });
  return writer.finish();
}

/* Checks the zone a PUT names ("UI" member "ZoneID") and announces it for
 * `target`. REST_OK when announced, or the handler's result. */
static RestResult node_zone_put(RestRequest *req, const char *target, const json_t *zone) {
  const char *v = nullptr;
  if (redis_io_cmd_str(req->store, &v, "GET settings:max_zone_id") != 0) return rest_store_failure(req);
  int32_t max = v ? conv_strtol32(v, nullptr) : 0;
  /* A value beyond 32 bits is no zone id: cut, it would name another. */
  const json_int_t wide = json_integer_value(zone);
  int32_t id = wide < 0 || wide > INT32_MAX ? -1 : (int32_t)wide;
  log_debug("zoneid is %d, max is %d", id, max);
  int32_t exists = -1;
  if (id >= 0 && id <= max && redis_io_cmd_int(req->store, &exists, "EXISTS settings:zone:%d", id) != 0)
    return rest_store_failure(req);
  if (id < 0 || id > max || exists != 1) return rest_output_bad_request_msg(req, "Invalid Zone ID");
  log_debug("adding zone %d to node", id);
  if (redis_io_cmd(req->store, nullptr, "PUBLISH nodes.zone.vumoq %s;%d", target, id) != 0) return rest_store_failure(req);
  return REST_OK;
}

/* The PUT: the zone, then the node's UI data, of the node the body's
 * "Pipeline" member "uid" names, else of `mac`. REST_OK when stored, or the
 * handler's result. */
static RestResult node_put(RestRequest *req, const char *mac) {
  json_t *in = req->json_in;
  json_t *pipeline = in ? json_object_get(in, "Pipeline") : nullptr;
  json_t *ui = in ? json_object_get(in, "UI") : nullptr;
  json_t *zone = ui ? json_object_get(ui, "ZoneID") : nullptr;

  json_t *uid_j = pipeline ? json_object_get(pipeline, "uid") : nullptr;
  const char *target = json_is_string(uid_j) ? json_string_value(uid_j) : mac;
  if (!target) return rest_output_bad_request(req);

  /* Only objects and arrays have a compact serialisation; any other "UI"
   * value is refused before anything is written. */
  std::unique_ptr<char, decltype(&free)> ui_text(nullptr, &free);
  if (ui) {
    ui_text.reset(json_dumps(ui, JSON_COMPACT));
    if (!ui_text) return REST_BAD_INPUT;
  }

  if (json_is_integer(zone)) {
    RestResult rc = node_zone_put(req, target, zone);
    if (rc != REST_OK) return rc;
  }

  redisReply *set_reply = nullptr;
  int set_rc = redis_io_cmd(req->store, &set_reply, "SET nodedb:mac:%s:uidata %s", target, ui_text ? ui_text.get() : "{}");
  /* An error answer (a store still loading, out of memory, read-only)
   * stored nothing: it must not be reported, or announced, as stored. */
  bool set_failed = set_rc != 0 || set_reply->type == REDIS_REPLY_ERROR;
  redis_io_reply_free(set_reply);
  if (set_failed) return rest_store_failure(req);
  ui_text.reset();
  redis_io_cmd(req->store, nullptr, "PUBLISH nodeevent.uidata.new %s", target);
  return REST_OK;
}

RestResult rest_handler_nodes(RestRequest *req, RestNode *) {
  const int m = req->method;
  const int32_t n = req->content_length;
  if (n == 0 && m != REST_GET) return rest_output_bad_request(req);
  /* A body that is not JSON carries no data to store: it must not replace
   * the node's data with an empty object. */
  if (m != REST_GET && !req->json_in) return rest_output_bad_request_msg(req, "Malformed JSON: No JSON object could be decoded.");

  RestQuery query(req);
  std::string ip_mac;
  const char *mac = nullptr;
  /* An unknown address: the empty listing, and a PUT stores nothing. */
  RestResult named = listing_query_mac(req, &query, "nodes", {"uid", "mac"}, &ip_mac, &mac);
  if (named != REST_OK) return named;

  if (m != REST_GET) {
    RestResult rc = node_put(req, mac);
    if (rc != REST_OK) return rc;
  }

  RedisTextList listing;
  if (!mac && listing_sort(req->store, &listing, "SORT nodedb:nodeset ALPHA") != 0) return rest_store_failure(req);
  /* The reply is written as the nodes are read; a store failure after its
   * first byte cuts it short. */
  return nodes_stream(req, ListingItems{mac, &listing});
}
