/* Shared machinery of the store-backed resources: the bandwidth settings
 * reader, the items and lookups of a flow or node listing, the batches
 * that pipeline a listing's reads, and the writer that streams it.
 * Failures: the store's, kept in the connection (redis_io_failed), read once
 * per batch and at the end, where it becomes the RestResult: the 500 page
 * before the first byte, REST_CUT_SHORT after it. */
#ifndef VUMOQ_LISTING_H
#define VUMOQ_LISTING_H

#include <jansson.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <initializer_list>
#include <string>

#include "fastcgi/fastcgi_request.h"
#include "json/json_stream.h"
#include "redis_io/redis_io_pipeline.h"
#include "rest/rest_request.h"
#include "rest/rest_query.h"

/* Reads "GET settings:bw:up" and then "GET settings:bw:down" from `store`
 * into the given places (either may be NULL), each as atoi reads it into
 * 32 bits. Both places are 0 at first; the second command is not sent when
 * the first fails or finds no key. 0 when both were read, -1 otherwise. */
int bw_limits_get(RedisIo *store, int32_t *up, int32_t *down);

/* The bandwidth limits are the same for every item of one listing: a
 * listing reads them once per request, through these two commands
 * appended at `first`, read as bw_limits_get reads them. */
size_t bw_limits_queue(RedisPipe *pipe);
int bw_limits_read(RedisPipe *pipe, size_t first, int32_t *up, int32_t *down);

/* The items of a flow or node listing: the one the query names, or the
 * elements of the listing answer (a missing answer has none). The answer's
 * elements come in as the listing reads them: items are read in order,
 * never more than RedisTextList::LISTING_WINDOW behind the furthest one
 * read (redis_reply_arena.h). */
struct ListingItems {
  const char *one;
  RedisTextList *listing;
  size_t count() const;
  /* The text of item `i`; NULL for an element that gives none, which the
   * listing skips. */
  const char *at(size_t i) const;
};

/* The MAC that the query of a flow or node listing names: the address of
 * its "ip" parameter looked up in the store (the MAC copied into *copy),
 * else the first of the parameters `names` it has (NULL for none). REST_OK
 * with *mac set, for the listing to go on; otherwise the reply to give: the
 * store-failure page, or the empty listing `listing` for an address the
 * store does not know. */
RestResult listing_query_mac(RestRequest *req, RestQuery *query, const char *listing,
                             std::initializer_list<const char *> names, std::string *copy, const char **mac);
/* Sends the listing's SORT command; 0 with the answer in *listing, -1 when
 * the store failed. */
int listing_sort(RedisIo *store, RedisTextList *listing, const char *cmd, ...)
    __attribute__((format(printf, 3, 4)));
/* The whole reply {"<name>":[]} of a listing that names nothing. */
RestResult listing_reply_empty(RestRequest *req, const char *name);

/* The answers read so far in a request for up to N names of fewer than
 * LEN bytes (policy hashes, node types), so that each is read once however
 * many items share it. Owns the answers. */
template <size_t N, size_t LEN>
struct ListingReplyCache {
  ListingReplyCache() = default;
  ListingReplyCache(const ListingReplyCache &) = delete;
  ListingReplyCache &operator=(const ListingReplyCache &) = delete;
  ~ListingReplyCache() {
    for (size_t i = 0; i < count; i++) redis_io_reply_free(reply[i]);
  }
  const redisReply *find(const char *name) const {
    for (size_t i = 0; i < count; i++)
      if (strcmp(names[i], name) == 0) return reply[i];
    return nullptr;
  }
  size_t count = 0;
  char names[N][LEN];
  redisReply *reply[N];
};

/* One batch of a flow or node listing of up to N items: its items from
 * `start` on, and the slots of their reads in `pipe` from `base` on: one
 * MGET of every item's plain values (`values`, its text kept in `mget`),
 * each item's first own read (`own`, REDIS_PIPE_NONE for an item skipped)
 * and where its values begin among the MGET's elements (`index`); then per
 * item the read that needs the batch's answers (`lookup`, in `lookup_pipe`)
 * or the answer the request's cache had for it (`cached`). */
template <size_t N>
struct ListingBatch {
  ListingBatch(RedisPipe *p, size_t b) : pipe(p), base(b), lookup_pipe(p) {}
  RedisPipe *pipe;
  size_t base, start = 0, len = 0, values = REDIS_PIPE_NONE;
  size_t own[N], index[N], lookup[N];
  const redisReply *cached[N];
  std::string mget;
  RedisPipe *lookup_pipe;
};

/* Appends the own reads of the batch of `items` from `start` on, at most
 * `most` of them: one MGET (`cmd`) of the keys `prefix` item `suffix` for
 * each of the `reads` suffixes of every item, then per item what
 * own(item) appends, which gives its first slot. */
template <size_t N, typename Own>
void listing_batch_queue(ListingBatch<N> *batch, const ListingItems &items, size_t start, size_t most,
                         const char *cmd, const char *prefix, const char *const *suffixes, size_t reads, Own own) {
  batch->start = start;
  batch->len = std::min<size_t>(items.count() - start, most);
  size_t keys = 0;
  for (size_t k = 0; k < batch->len; k++)
    if (items.at(start + k)) keys += reads;
  batch->values = REDIS_PIPE_NONE;
  if (keys > 0) {
    std::string &m = batch->mget;
    redis_io_text_begin(&m, keys + 1, cmd);
    for (size_t k = 0; k < batch->len; k++) {
      const char *item = items.at(start + k);
      if (!item) continue;
      for (size_t r = 0; r < reads; r++) redis_io_text_arg(&m, prefix, item, suffixes[r]);
    }
    batch->values = batch->pipe->append_formatted(cmd, m.data(), m.size());
  }
  size_t index = 0;
  for (size_t k = 0; k < batch->len; k++) {
    const char *item = items.at(start + k);
    batch->own[k] = REDIS_PIPE_NONE;
    if (!item) continue;
    batch->index[k] = index;
    index += reads;
    batch->own[k] = own(item);
  }
}

/* Where one item's answers are: its own reads from `own` on and its
 * values from element `index` of the MGET at `values`, all in `pipe`; its
 * lookup's read at `lookup` in `lookup_pipe`, or the answer `cached`; and
 * the reads the whole listing shares, from `shared` on in `shared_pipe`. */
struct ListingSlots {
  RedisPipe *pipe;
  size_t own, values, index, lookup;
  const redisReply *cached;
  RedisPipe *lookup_pipe;
  RedisPipe *shared_pipe;
  size_t shared;
};

/* Calls write(item, slots) for each item of the batch that was read, in
 * order, until the store fails the request; the listing's shared reads
 * are from `shared` on in `shared_pipe`. */
template <size_t N, typename Write>
void listing_batch_each(const ListingBatch<N> &batch, const ListingItems &items, const RestRequest *req,
                        RedisPipe *shared_pipe, size_t shared, Write write) {
  for (size_t k = 0; k < batch.len && !redis_io_failed(req->store); k++) {
    if (batch.own[k] == REDIS_PIPE_NONE) continue;
    const ListingSlots rd = {batch.pipe,      batch.own[k],     batch.values, batch.index[k], batch.lookup[k],
                             batch.cached[k], batch.lookup_pipe, shared_pipe,  shared};
    write(items.at(batch.start + k), rd);
  }
}

/* Whether the listing of `req` must stop before its next batch: the store
 * failed it, its deadline passed (logged once, and from then on the
 * request's store reads find no answer), or the web server has gone (a
 * write to it failed, or it aborted the request: the reply is cut). */
bool listing_stopped(RestRequest *req);

/* The batches of a pipelined listing of `n` items, in two pipelines that
 * take turns, so that two batches are in flight: the next batch's own
 * reads go out before a batch's answers are read, and the store answers
 * them while this batch is read and written. The reads that need a
 * batch's answers (names not in the request's cache yet) go out behind
 * them on the last pipeline sent, so such a batch waits for the next one's
 * answers too; only the first batch, which meets most names, sends them
 * before the next batch and waits for them alone.
 * `Batch` has `pipe`, `base` (its first slot to release), `start` and
 * `len`. queue(batch, start, most) appends the own reads of the items from
 * `start` on, at most `most` of them; lookups(batch, into) appends the
 * reads that need its answers to `into`; write(batch) writes its items;
 * keep(batch) keeps what the rest of the request reuses. Stops when
 * listing_stopped says so. */
template <class Batch, class Queue, class Lookups, class Write, class Keep>
void listing_batches(RestRequest *req, Batch (&batches)[2], size_t n, size_t first_len, size_t len, Queue queue,
                     Lookups lookups, Write write, Keep keep) {
  if (n == 0) return;
  queue(&batches[0], 0, first_len);
  batches[0].pipe->flush();
  for (size_t b = 0;; b++) {
    Batch &cur = batches[b % 2], &next = batches[(b + 1) % 2];
    const size_t rest = cur.start + cur.len;
    const bool more = rest < n;
    const bool early = more && b > 0;
    if (early) {
      queue(&next, rest, len);
      next.pipe->flush();
    }
    cur.pipe->collect();
    RedisPipe *last = early ? next.pipe : cur.pipe;
    const size_t before = last->end();
    lookups(&cur, last);
    if (!early) {
      cur.pipe->flush();
      if (more) {
        queue(&next, rest, len);
        next.pipe->flush();
      }
    }
    if (last->end() != before) last->collect();
    write(cur);
    keep(&cur);
    cur.pipe->release(cur.base);
    if (!more || listing_stopped(req)) break;
  }
}

/* Writes the reply {"<name>":[item,...]} (a name that needs no escaping)
 * to the request's output as the items come, byte for byte what the
 * compact dump of the whole document gives. Nothing is written before the
 * first item, so that a listing that fails before it still gets its error
 * page. */
class JsonListingWriter {
 public:
  JsonListingWriter(RestRequest *req, const char *name) : req_(req), name_(name) {}
  JsonListingWriter(const JsonListingWriter &) = delete;
  JsonListingWriter &operator=(const JsonListingWriter &) = delete;
  /* Ends the listing: the whole document when the store answered every
   * read, and REST_OK. Otherwise REST_SERVER_ERROR with "Redis error" when
   * nothing was written yet, or REST_CUT_SHORT. */
  RestResult finish();
  /* An item written straight to the stream: item_begin gives the stream
   * to write exactly one value to, item_end hands it on. */
  JsonStream *item_begin();
  void item_end();

 private:
  void start();
  RestRequest *req_;
  const char *name_;
  JsonStream stream_;
  bool started_ = false, first_ = true;
};

#endif
