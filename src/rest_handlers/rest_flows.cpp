/* Flows resource: flow listings built from the store. */

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <string>

#include "json/json_util.h"
#include "base/conv.h"
#include "base/log.h"
#include "base/vq_assert.h"
#include "listing/listing.h"
#include "rest/rest_query.h"
#include "rest_handlers/rest_flows.h"
#include "rest/rest_output.h"

/* The command texts of a flow's reads. A merged read's answer is taken as
 * the single read it stands for, whose text its log lines quote. */
static const char CMD_MAC[] = "GET flowdb:flows:%s:macaddr";
static const char CMD_POLICY[] = "GET flowdb:flows:%s:policy";
static const char CMD_CONNS[] = "SORT flowdb:flows:%s:connections ALPHA";
static const char CMD_UP_BYTES[] = "HGET flowdb:flows:%s:stat:up bytes";
static const char CMD_DOWN_BYTES[] = "HGET flowdb:flows:%s:stat:down bytes";
static const char CMD_UP_BPS[] = "HGET flowdb:flows:%s:stat:up rate_bps";
static const char CMD_DOWN_BPS[] = "HGET flowdb:flows:%s:stat:down rate_bps";
static const char CMD_ACTIVE[] = "GET flowdb:flows:%s:policy:active:%s";
static const char CMD_EMIT[] = "HGET %s emit";
static const char CMD_GROUP[] = "HGET %s group";
static const char CMD_BEST_DOWN[] = "HGET %s best:down_rate";
static const char CMD_BEST_UP[] = "HGET %s best:up_rate";
static const char CMD_GOOD_DOWN[] = "HGET %s good:down_rate";
static const char CMD_GOOD_UP[] = "HGET %s good:up_rate";

/* The fields of a policy hash, in the order of its one read (CMD_POLICY_HASH). */
enum { POL_EMIT, POL_GROUP, POL_BEST_DOWN, POL_BEST_UP, POL_GOOD_DOWN, POL_GOOD_UP, POL_READS };


/* Byte counts and rates: the text's leading decimal number as atoll reads
 * it (64-bit on every target; strtoll's result, so that overflow clamps, as
 * atoll does on both C libraries, instead of being undefined). */
static json_int_t text_to_int64(const char *text) { return (json_int_t)conv_strtoll(text, nullptr); }

/* A field of a connection text: it stays inside the store's answer. */
struct TextField {
  const char *text;
  size_t len;
};

/* Splits `text` at commas as strtok does (empty fields skipped) into at most
 * `max` fields; returns how many were found. */
static int split_fields(const char *text, TextField *fields, int max) {
  int n = 0;
  const char *p = text;
  while (n < max) {
    while (*p == ',') p++;
    if (!*p) break;
    size_t len = strcspn(p, ",");
    fields[n++] = TextField{p, len};
    p += len;
  }
  return n;
}

/* A flow's members as its reads give them: the texts stay in their slots
 * until the batch is released. */
struct FlowRecord {
  const char *mac, *name, *group;
  size_t count;
  TextField conn[5];
  json_int_t stats[4];
  int32_t rates[4];
  int active_up, active_down;
  int32_t up_limit, down_limit;
};

/* Where one flow's answers come from: its own slots
 * in `pipe` (OWN_M_ order); its four plain values, elements from `index`
 * on of the batch's MGET at slot `values`; its policy hash's fields, from
 * the request's cache (`policy_cached`) or the HMGET at `policy`
 * (REDIS_PIPE_NONE when the flow does not get that far); the limits. */
enum { OWN_M_CONNS, OWN_M_STAT_UP, OWN_M_STAT_DOWN, OWN_M_READS };
/* Flows per batch. Each batch is a round trip of its own, so fewer and
 * larger ones answer sooner; its pipeline holds the limits, the batch's
 * MGET, its flows' own reads and at most one policy hash read per flow. */
enum { FLOW_BATCH = 32 };
static_assert(2 + 1 + FLOW_BATCH * (OWN_M_READS + 1) <= REDIS_PIPE_SLOTS, "a batch of flows fits a pipeline");
enum { VAL_MAC, VAL_POLICY, VAL_ACTIVE_UP, VAL_ACTIVE_DOWN, VAL_READS };
/* A flow's answers: its lookup is its policy hash's HMGET, the shared
 * reads are the limits. */
typedef ListingSlots FlowSlots;

/* A merged read's element as the single read `cmd` gets its answer. */
static int merged_str(RedisPipe *pipe, size_t slot, size_t index, const char **v, const char *cmd) {
  return redis_io_reply_str(pipe->take_element(slot, index, cmd), v, cmd);
}

/* A field of the flow's policy hash, from the cache or its HMGET. */
static const redisReply *policy_field(const FlowSlots &rd, size_t index, const char *cmd) {
  if (!rd.cached) return rd.lookup_pipe->take_element(rd.lookup, index, cmd);
  return redis_io_merged_element(rd.pipe->io(), rd.cached, index, POL_READS, cmd);
}

static int flow_active_value(int rc, const char *v) {
  if (rc == 0 && v) {
    if (strcmp(v, "best") == 0) return 0;
    if (strcmp(v, "good") == 0) return 1;
  }
  return 2;
}

/* A flow's reads, in the order of its members, each as the single read it
 * stands for (its log lines included), into `f`; false when the flow is
 * dropped: a key missing or of another type, up to its connections. */
static bool flow_record_read(FlowRecord *f, const FlowSlots &rd) {
  RedisPipe *pipe = rd.pipe;
  const char *v = nullptr;
  if (merged_str(pipe, rd.values, rd.index + VAL_MAC, &f->mac, CMD_MAC) != 0 || !f->mac) return false;
  if (merged_str(pipe, rd.values, rd.index + VAL_POLICY, &v, CMD_POLICY) != 0 || !v) return false;
  if (redis_io_reply_str(policy_field(rd, POL_EMIT, CMD_EMIT), &f->name, CMD_EMIT) != 0 || !f->name) return false;
  if (redis_io_reply_str(policy_field(rd, POL_GROUP, CMD_GROUP), &f->group, CMD_GROUP) != 0) return false;
  const redisReply *conns = nullptr;
  if (redis_io_read(pipe, rd.own + OWN_M_CONNS, &conns, CMD_CONNS) != 0) return false;
  f->count = redis_io_array_length(conns);
  if (f->count > 0) {
    const char *conn = nullptr;
    if (redis_io_get_item(conns, 0, &conn) != 0) return false;
    if (split_fields(conn, f->conn, 5) < 5) return false;
  }
  /* The byte counts and rates of the two stat hashes, each one HMGET of
   * "bytes" and "rate_bps", read in the order of the single reads. */
  static const char *const stat_cmds[4] = {CMD_UP_BYTES, CMD_DOWN_BYTES, CMD_UP_BPS, CMD_DOWN_BPS};
  for (size_t i = 0; i < 4; i++) {
    int rc = merged_str(pipe, rd.own + OWN_M_STAT_UP + i % 2, i / 2, &v, stat_cmds[i]);
    f->stats[i] = text_to_int64(rc != 0 || !v ? "0" : v);
  }
  static const char *const rate_cmds[4] = {CMD_BEST_DOWN, CMD_BEST_UP, CMD_GOOD_DOWN, CMD_GOOD_UP};
  for (size_t i = 0; i < 4; i++) {
    int32_t rate = -1;
    redis_io_reply_int(policy_field(rd, POL_BEST_DOWN + i, rate_cmds[i]), &rate, rate_cmds[i]);
    f->rates[i] = rate < 0 ? 0 : rate;
  }
  int rc = merged_str(pipe, rd.values, rd.index + VAL_ACTIVE_UP, &v, CMD_ACTIVE);
  f->active_up = flow_active_value(rc, v);
  rc = merged_str(pipe, rd.values, rd.index + VAL_ACTIVE_DOWN, &v, CMD_ACTIVE);
  f->active_down = flow_active_value(rc, v);
  bw_limits_read(rd.shared_pipe, rd.shared, &f->up_limit, &f->down_limit);
  return true;
}

/* The flow object, written straight to the listing. */
static void flow_record_write(JsonStream *s, const FlowRecord &f, const char *uid) {
  json_stream_open_object(s, nullptr);
  json_stream_text(s, "uid", uid);
  json_stream_text(s, "mac", f.mac);
  json_stream_text(s, "name", f.name);
  json_stream_text(s, "group", f.group);
  json_stream_int(s, "connections", (long long)f.count);
  if (f.count > 0) {
    static const char *const names[5] = {"protocol", "src_ip", "src_port", "dst_ip", "dst_port"};
    for (int i = 0; i < 5; i++) json_stream_textn(s, names[i], f.conn[i].text, f.conn[i].len);
  }
  static const char *const stat_names[4] = {"up_bytes", "down_bytes", "up_bps", "down_bps"};
  for (int i = 0; i < 4; i++) json_stream_int(s, stat_names[i], f.stats[i]);
  json_stream_open_object(s, "policies");
  static const char *const rate_names[4] = {"down_profile_optimal", "up_profile_optimal", "down_profile_nominal",
                                            "up_profile_nominal"};
  for (int i = 0; i < 4; i++) {
    json_stream_open_object(s, rate_names[i]);
    json_stream_int(s, "rate", f.rates[i]);
    json_stream_close(s);
  }
  json_stream_int(s, "up_profile_active", f.active_up);
  json_stream_int(s, "down_profile_active", f.active_down);
  json_stream_close(s);
  json_stream_int(s, "up_limit", f.up_limit);
  json_stream_int(s, "down_limit", f.down_limit);
  json_stream_int(s, "epoch", (long long)time(nullptr));
  json_stream_close(s);
}

/* One flow of the listing: read, then written to `writer` without a JSON
 * object being built. */
static void flow_stream_one(JsonListingWriter *writer, const char *uid, const FlowSlots &rd) {
  FlowRecord f;
  if (!flow_record_read(&f, rd)) {
    log_info("Flow disappeared from under us: %s\n", uid);
    return;
  }
  /* A read that failed stands in the record as a missing value: the flow
   * is not written, and the reply fails (a 500 page while nothing is out). */
  if (redis_io_failed(rd.pipe->io())) return;
  log_debug("Jsonized flow %s\n", uid);
  flow_record_write(writer->item_begin(), f, uid);
  writer->item_end();
}

/* The policy hashes read so far in a request: each is read once, whatever
 * number of flows share it. A full table reads further ones per batch. */
enum { POLICY_CACHE = 32 };
typedef ListingReplyCache<POLICY_CACHE, 128> PolicyCache;

static const char CMD_POLICY_HASH[] = "HMGET %s emit group best:down_rate best:up_rate good:down_rate good:up_rate";
static const char CMD_STAT_UP[] = "HMGET flowdb:flows:%s:stat:up bytes rate_bps";
static const char CMD_STAT_DOWN[] = "HMGET flowdb:flows:%s:stat:down bytes rate_bps";
static const char CMD_VALUES[] = "MGET";

/* One batch of a flow listing (its lookups are the policy hashes), and the
 * policy hashes it reads: their names, and their slots in `lookup_pipe`. */
struct FlowBatch : ListingBatch<FLOW_BATCH> {
  using ListingBatch::ListingBatch;
  size_t npolicies = 0;
  char policy_names[FLOW_BATCH][128];
  size_t policy_slots[FLOW_BATCH];
};

/* Appends the own reads of the batch of items from `start` on: one MGET
 * of every flow's plain values, and per flow its connections and its two
 * stat hashes. */
static void flow_batch_queue(FlowBatch *batch, const ListingItems &items, size_t start, size_t most) {
  static const char *const suffixes[VAL_READS] = {":macaddr", ":policy", ":policy:active:up",
                                                  ":policy:active:down"};
  RedisPipe *pipe = batch->pipe;
  listing_batch_queue(batch, items, start, most, CMD_VALUES, "flowdb:flows:", suffixes, VAL_READS,
                      [pipe](const char *uid) {
                        size_t own = pipe->append(CMD_CONNS, uid);
                        pipe->append(CMD_STAT_UP, uid);
                        pipe->append(CMD_STAT_DOWN, uid);
                        return own;
                      });
}

/* The policy hash of flow `k`, once its own reads are in: only for a flow
 * that gets that far (its node and policy name read as texts), with the
 * policy name cut to the 127 bytes a name may have; from the cache, else read once
 * per batch, appended to `into`. */
static void flow_batch_policy(FlowBatch *batch, size_t k, const PolicyCache &cache, RedisPipe *into) {
  batch->lookup[k] = REDIS_PIPE_NONE;
  batch->cached[k] = nullptr;
  const size_t i = batch->index[k];
  const char *text = batch->pipe->peek_element_text(batch->values, i + VAL_POLICY);
  if (!batch->pipe->peek_element_text(batch->values, i + VAL_MAC) || !text) return;
  char policy[128];
  snprintf(policy, sizeof policy, "%s", text);
  if ((batch->cached[k] = cache.find(policy))) return;
  for (size_t p = 0; p < batch->npolicies; p++)
    if (strcmp(batch->policy_names[p], policy) == 0) {
      batch->lookup[k] = batch->policy_slots[p];
      return;
    }
  const size_t p = batch->npolicies++;
  memcpy(batch->policy_names[p], policy, sizeof policy);
  batch->lookup_pipe = into;
  batch->lookup[k] = batch->policy_slots[p] = into->append(CMD_POLICY_HASH, policy);
}

/* Keeps the batch's policy hash answers for the rest of the request. */
static void flow_batch_keep_policies(FlowBatch *batch, PolicyCache *cache) {
  for (size_t p = 0; p < batch->npolicies && cache->count < POLICY_CACHE; p++) {
    if (cache->find(batch->policy_names[p])) continue;
    redisReply *r = batch->lookup_pipe->detach(batch->policy_slots[p]);
    if (!r) continue;
    memcpy(cache->names[cache->count], batch->policy_names[p], 128);
    cache->reply[cache->count++] = r;
  }
  batch->npolicies = 0;
}

/* The listing of `items`, written to `out` flow by flow (listing_batches);
 * the policy hashes not read before in the request are the reads that
 * need a batch's answers. */
static RestResult flows_stream(RestRequest *req, const ListingItems &items) {
  RedisPipe first(req->store), second(req->store);
  PolicyCache cache;
  const size_t limits = bw_limits_queue(&first);
  FlowBatch batches[2] = {{&first, first.end()}, {&second, 0}};
  JsonListingWriter writer(req, "flows");
  listing_batches(
      req, batches, items.count(), FLOW_BATCH, FLOW_BATCH,
      [&](FlowBatch *batch, size_t start, size_t most) { flow_batch_queue(batch, items, start, most); },
      [&](FlowBatch *batch, RedisPipe *into) {
        batch->lookup_pipe = batch->pipe;
        for (size_t k = 0; k < batch->len; k++)
          if (batch->own[k] != REDIS_PIPE_NONE) flow_batch_policy(batch, k, cache, into);
      },
      [&](const FlowBatch &cur) {
        listing_batch_each(cur, items, req, &first, limits,
                           [&](const char *uid, const FlowSlots &rd) { flow_stream_one(&writer, uid, rd); });
      },
      [&](FlowBatch *batch) { flow_batch_keep_policies(batch, &cache); });
  return writer.finish();
}

RestResult flows_listing(RestRequest *req, RestResult (*write)(RestRequest *, const ListingItems &)) {
  if (req->method != REST_GET) return rest_output_bad_request(req);

  RestQuery query(req);
  std::string mac_copy;
  const char *mac = nullptr;
  RestResult named = listing_query_mac(req, &query, "flows", {"mac"}, &mac_copy, &mac);
  if (named != REST_OK) return named;

  RedisTextList listing;
  const char *uid = nullptr;
  if (mac) {
    if (listing_sort(req->store, &listing, "SORT flowdb:nodes:%s ALPHA", mac) != 0) return rest_store_failure(req);
  } else if (!(uid = query.param("uid"))) {
    if (listing_sort(req->store, &listing, "SORT flowdb:flows ALPHA") != 0) return rest_store_failure(req);
  }
  return write(req, ListingItems{uid, &listing});
}

/* The reply is written as the flows are read; a store failure after its
 * first byte cuts it short. */
RestResult rest_handler_flows(RestRequest *req, RestNode *) { return flows_listing(req, flows_stream); }
