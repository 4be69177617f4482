/* Rates resource: each node's current rates, the sums over its flows.
 *
 * A page that shows every device's rate needs a few bytes per node, not the
 * whole flow listing: one SORT per node reads the two "rate_bps" fields of
 * each of its flows (the fields the flow listing gives as "up_bps" and
 * "down_bps"), and the daemon sums them. */

#include <algorithm>

#include "rest_handlers/rest_rates.h"

#include "base/conv.h"
#include "listing/listing.h"
#include "redis_io/redis_io_pipeline.h"
#include "rest/rest_output.h"

static const char CMD_NODES[] = "SORT nodedb:nodeset ALPHA";
/* The command texts the merged read stands for, for its log lines. */
static const char CMD_FLOWS[] = "SORT flowdb:nodes:%s ALPHA";
static const char CMD_MAC[] = "GET flowdb:flows:%s:macaddr";
static const char CMD_UP_BPS[] = "HGET flowdb:flows:%s:stat:up rate_bps";
static const char CMD_DOWN_BPS[] = "HGET flowdb:flows:%s:stat:down rate_bps";
/* A node's flows, each with its node's MAC and its two rates, as
 * flowdb:flows:UID:macaddr, :stat:up and :stat:down give them (nil for a
 * missing key or field). A flow counts when its MAC is there, as the flow
 * listing drops one without it: a flow that ended after it was listed has
 * no keys left. Its rates are read as that listing reads them, 0 when
 * missing. */
static const char CMD_FLOWS_RATES[] =
    "SORT flowdb:nodes:%s ALPHA GET flowdb:flows:*:macaddr GET flowdb:flows:*:stat:up->rate_bps "
    "GET flowdb:flows:*:stat:down->rate_bps";
enum { GET_MAC, GET_UP, GET_DOWN, GETS };

/* Nodes per batch: one read each, but a busy node's answer holds three
 * texts per flow. Small batches keep the answers held at once (and so the
 * memory the request takes and gives back) small; the first batch is
 * smaller still, as nothing is written until its answers are in. */
enum { RATE_FIRST_BATCH = 4, RATE_BATCH = 8 };
static_assert((size_t)RATE_BATCH <= (size_t)REDIS_PIPE_SLOTS, "a batch of nodes fits a pipeline");

struct RateBatch {
  RateBatch(RedisPipe *p, size_t b) : pipe(p), base(b) {}
  RedisPipe *pipe;
  size_t base, start = 0, len = 0;
  size_t slot[RATE_BATCH];
};

/* A rate as the flow listing reads it: the text's leading number, 0 when
 * the field is missing. Summed modulo 2^64, so that absurd store values
 * cannot overflow a signed sum. */
static uint64_t rate_value(const redisReply *r, const char *cmd) {
  const char *v = nullptr;
  if (redis_io_reply_str(r, &v, cmd) != 0 || !v) return 0;
  return (uint64_t)conv_strtoll(v, nullptr);
}

static void rate_write_one(JsonListingWriter *writer, RedisPipe *pipe, size_t slot, const char *mac) {
  const redisReply *r = pipe->take_merged(slot, CMD_FLOWS);
  /* A failed read fails the reply: nothing of this node is written. */
  if (!r || redis_io_failed(pipe->io())) return;
  const size_t listed = r->type == REDIS_REPLY_ARRAY ? r->elements / GETS : 0;
  uint64_t up = 0, down = 0;
  size_t n = 0;
  for (size_t i = 0; i < listed; i++) {
    redisReply *const *flow = r->element + GETS * i;
    const char *v = nullptr;
    if (redis_io_reply_str(flow[GET_MAC], &v, CMD_MAC) != 0 || !v) continue;
    n++;
    up += rate_value(flow[GET_UP], CMD_UP_BPS);
    down += rate_value(flow[GET_DOWN], CMD_DOWN_BPS);
  }
  JsonStream *s = writer->item_begin();
  json_stream_open_object(s, nullptr);
  json_stream_text(s, "mac", mac);
  json_stream_int(s, "flows", (long long)n);
  json_stream_int(s, "up_bps", (long long)(json_int_t)up);
  json_stream_int(s, "down_bps", (long long)(json_int_t)down);
  json_stream_close(s);
  writer->item_end();
}

RestResult rest_handler_rates(RestRequest *req, RestNode *) {
  if (req->method != REST_GET) return rest_output_bad_request(req);
  RedisTextList listing;
  if (listing_sort(req->store, &listing, CMD_NODES) != 0) return rest_store_failure(req);
  const ListingItems items{nullptr, &listing};
  RedisPipe first(req->store), second(req->store);
  RateBatch batches[2] = {{&first, 0}, {&second, 0}};
  JsonListingWriter writer(req, "rates");
  listing_batches(
      req, batches, items.count(), RATE_FIRST_BATCH, RATE_BATCH,
      [&](RateBatch *batch, size_t start, size_t most) {
        batch->start = start;
        batch->len = std::min<size_t>(items.count() - start, most);
        for (size_t k = 0; k < batch->len; k++) {
          const char *mac = items.at(start + k);
          batch->slot[k] = mac ? batch->pipe->append(CMD_FLOWS_RATES, mac) : REDIS_PIPE_NONE;
        }
      },
      [](RateBatch *, RedisPipe *) {},
      [&](const RateBatch &cur) {
        for (size_t k = 0; k < cur.len && !redis_io_failed(req->store); k++)
          if (cur.slot[k] != REDIS_PIPE_NONE) rate_write_one(&writer, cur.pipe, cur.slot[k], items.at(cur.start + k));
      },
      [](RateBatch *) {});
  return writer.finish();
}
