/* Zones resource: list, create, change and delete zones. */
#include "rest_handlers/rest_zones.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "json/json_util.h"
#include "base/conv.h"
#include "base/log.h"
#include "base/vq_assert.h"
#include "base/worker_lock.h"
#include "redis_io/redis_io_pipeline.h"
#include "rest/rest_query.h"
#include "rest/rest_output.h"

static int32_t zone_max_id(RedisIo *store) {
  const char *v = nullptr;
  if (redis_io_cmd_str(store, &v, "GET settings:max_zone_id") != 0 || !v) return 0;
  return conv_strtol32(v, nullptr);
}

static int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

size_t hex_decode(char *out, size_t size, const char *hex) {
  if (size == 0) return 0;
  size_t len = strnlen(hex, ZONE_NAME_HEX_MAX);
  size_t n = 0;
  for (size_t i = 0; i < len && n + 1 < size; i += 2) {
    int hi = hex_digit(hex[i]);
    if (hi < 0) break; /* no leading digit: the byte would be 0 */
    int lo = i + 1 < len ? hex_digit(hex[i + 1]) : -1;
    int byte = lo < 0 ? hi : hi * 16 + lo;
    if (byte == 0) break;
    out[n++] = (char)byte;
  }
  out[n] = 0;
  return n;
}

/* The command texts of a zone listing. */
static const char CMD_EXISTS[] = "EXISTS settings:zone:%d";
static const char CMD_FIELD[] = "HGET settings:zone:%d %s";
/* The one read of a zone's fields, in zone_fields order; each element is
 * read as the single CMD_FIELD read it stands for. */
static const char CMD_ZONE_HASH[] = "HMGET settings:zone:%d name bw:up bw:down weight:up weight:down";

/* A zone's fields, in the order of its members. */
static const char *const zone_fields[] = {"name", "bw:up", "bw:down", "weight:up", "weight:down"};
enum { ZONE_FIELDS = sizeof zone_fields / sizeof zone_fields[0] };

/* Sets `keyname` of `current` from element `index` of the zone's read in
 * `slot`: as an integer, or for the name hex-decoded into a string. */
static void zone_field_read(RedisPipe *pipe, size_t slot, size_t index, json_t *current, const char *keyname,
                            bool decoded) {
  const char *v = nullptr;
  if (redis_io_reply_str(pipe->take_element(slot, index, CMD_FIELD), &v, CMD_FIELD) != 0 || !v) return;
  if (!decoded) {
    json_object_set_new(current, keyname, json_integer(conv_strtol32(v, nullptr)));
    return;
  }
  char name[ZONE_NAME_MAX + 1];
  hex_decode(name, sizeof name, v);
  /* A name cut inside a multi-byte character is not UTF-8 and stays out. */
  json_set_text(current, keyname, name);
}

/* The zone object of `id` from its read in `slot`, appended to `zones_j`. */
static void zone_build(json_t *zones_j, int32_t id, RedisPipe *pipe, size_t slot) {
  json_t *current = json_object();
  json_object_set_new(current, "ZoneID", json_integer(id));
  for (size_t f = 0; f < ZONE_FIELDS; f++) zone_field_read(pipe, slot, f, current, zone_fields[f], f == 0);
  json_array_append_new(zones_j, current);
}

static size_t zone_queue_fields(RedisPipe *pipe, int32_t id) { return pipe->append(CMD_ZONE_HASH, id); }

/* Zone ids per batch of the pipelined scan: one round trip for their
 * EXISTS, one for the fields of those that exist. */
enum { ZONE_BATCH = 64 };
static_assert(ZONE_BATCH * 2 <= REDIS_PIPE_SLOTS, "a batch of zones fits a pipeline");

/* Lists the zones 0 to `max` that exist, a batch of ids at a time. */
static void zones_scan(RedisIo *store, json_t *zones_j, int32_t max) {
  /* 64-bit counter: a stored maximum of INT32_MAX must still end the scan. */
  RedisPipe pipe(store);
  size_t fields[ZONE_BATCH];
  for (int64_t base = 0; base <= max; base += ZONE_BATCH) {
    const size_t len = (size_t)std::min<int64_t>(max - base + 1, ZONE_BATCH);
    for (size_t k = 0; k < len; k++) pipe.append(CMD_EXISTS, (int32_t)(base + (int64_t)k));
    pipe.collect();
    for (size_t k = 0; k < len; k++) {
      int32_t exists = -1;
      bool listed = redis_io_reply_int(pipe.peek(k), &exists, nullptr) == 0 && exists == 1;
      fields[k] = listed ? zone_queue_fields(&pipe, (int32_t)(base + (int64_t)k)) : REDIS_PIPE_NONE;
    }
    pipe.collect();
    for (size_t k = 0; k < len; k++) {
      const int32_t id = (int32_t)(base + (int64_t)k);
      int32_t exists = -1;
      if (redis_io_read_int(&pipe, k, &exists, CMD_EXISTS) == 0 && exists == 1)
        zone_build(zones_j, id, &pipe, fields[k]);
    }
    pipe.release(0);
  }
}

/* One zone, named by the query, whether it exists or not: its five reads
 * are one command. */
static void zone_one(RedisIo *store, json_t *zones_j, int32_t id) {
  RedisPipe pipe(store);
  size_t first = zone_queue_fields(&pipe, id);
  pipe.collect();
  zone_build(zones_j, id, &pipe, first);
}

int32_t zone_find_free(RedisIo *store, int32_t max, const ZoneIdSet *claimed) {
  for (int64_t id = 0; id <= max; id++) {
    if (claimed && id <= ZONE_ID_LIMIT && claimed->test((size_t)id)) continue;
    int32_t exists = -1;
    redis_io_cmd_int(store, &exists, CMD_EXISTS, (int32_t)id);
    if (exists == 0) return (int32_t)id;
  }
  return -1;
}

/* A JSON integer as the 32-bit value it is stored as; false when it is
 * none or does not fit (the value would wrap into another one). */
static bool zone_int32(const json_t *v, int32_t *out) {
  if (!json_is_integer(v)) return false;
  const json_int_t n = json_integer_value(v);
  if (n < INT32_MIN || n > INT32_MAX) return false;
  *out = (int32_t)n;
  return true;
}

/* A number member: 0 when absent; false when of another JSON type or out
 * of range. */
static bool zone_number(const json_t *zone_j, const char *key, int32_t *out) {
  const json_t *v = json_object_get(zone_j, key);
  *out = 0;
  return !v || zone_int32(v, out);
}

size_t zone_name_cut(const char *name, size_t max) {
  size_t len = strnlen(name, max + 1);
  if (len <= max) return len;
  /* Back to the start of the character that does not fit whole. */
  len = max;
  while (len > 0 && ((unsigned char)name[len] & 0xc0) == 0x80) len--;
  return len;
}

RestResult zone_check(RedisIo *store, const json_t *zone_j, int32_t max, bool del, ZoneIdSet *claimed, ZoneWrite *w) {
  if (max < 0 || max > ZONE_ID_LIMIT) return REST_INVALID_REQUEST;
  if (!json_is_object(zone_j)) return REST_INVALID_REQUEST;
  *w = ZoneWrite{};
  const json_t *id_j = json_object_get(zone_j, "ZoneID");
  int32_t id = -1;
  if (del || id_j) {
    if (!zone_int32(id_j, &id)) return REST_INVALID_REQUEST;
    if (del && id == -1) return REST_INVALID_REQUEST;
  }
  if (del) {
    if (id < 0 || id > max) return REST_INVALID_REQUEST;
    w->id = id;
    return REST_OK;
  }
  const json_t *name_j = json_object_get(zone_j, "name");
  if (name_j && !json_is_string(name_j)) return REST_INVALID_REQUEST;
  if (!zone_number(zone_j, "bw:up", &w->bw_up) || !zone_number(zone_j, "bw:down", &w->bw_down) ||
      !zone_number(zone_j, "weight:up", &w->weight_up) || !zone_number(zone_j, "weight:down", &w->weight_down))
    return REST_INVALID_REQUEST;
  if (id == -1) id = zone_find_free(store, max, claimed);
  if (id < 0 || id > max) return REST_INVALID_REQUEST;
  claimed->set((size_t)id);
  w->id = id;
  w->name = name_j ? json_string_value(name_j) : nullptr;
  return REST_OK;
}

void zone_set(RedisIo *store, const ZoneWrite &w) {
  if (w.name) {
    char hex[ZONE_NAME_HEX_MAX + 1];
    const size_t len = zone_name_cut(w.name, ZONE_NAME_MAX);
    for (size_t i = 0; i < len; i++) snprintf(hex + 2 * i, sizeof hex - 2 * i, "%02x", (unsigned char)w.name[i]);
    hex[2 * len] = 0;
    redis_io_cmd(store, nullptr, "HSET settings:zone:%d name %s", w.id, hex);
  }
  redis_io_cmd(store, nullptr, "HSET settings:zone:%d bw:up %d", w.id, w.bw_up);
  redis_io_cmd(store, nullptr, "HSET settings:zone:%d bw:down %d", w.id, w.bw_down);
  redis_io_cmd(store, nullptr, "HSET settings:zone:%d weight:up %d", w.id, w.weight_up);
  redis_io_cmd(store, nullptr, "HSET settings:zone:%d weight:down %d", w.id, w.weight_down);
}

void zone_delete(RedisIo *store, int32_t id) {
  int rc = redis_io_cmd(store, nullptr, "DEL settings:zone:%d", id);
  if (rc != 0) log_debug("zone delete returned error %d", rc);
}

/* The decision a zones write rests on is watched from before its first
 * read: the maximum and every zone key a request may touch. A change by
 * another writer between the reads and EXEC makes EXEC store nothing. */
static int zones_watch(RedisIo *store) {
  std::string cmd;
  const size_t keys = 1 + (size_t)ZONE_ID_LIMIT + 1;
  redis_io_text_begin(&cmd, keys + 1, "WATCH");
  redis_io_text_arg(&cmd, "settings:max_zone_id", "", "");
  char id[16];
  for (int32_t i = 0; i <= ZONE_ID_LIMIT; i++) {
    snprintf(id, sizeof id, "%d", i);
    redis_io_text_arg(&cmd, "settings:zone:", id, "");
  }
  RedisPipe pipe(store);
  const size_t slot = pipe.append_formatted("WATCH", cmd.data(), cmd.size());
  pipe.collect();
  return pipe.take(slot, "WATCH") ? 0 : -1;
}

/* Ends a watch that no EXEC ended: UNWATCH, or where the request can send
 * no more, the connection is dropped with it (the next request reconnects);
 * a watch left standing would make a later request's EXEC fail. */
static void zones_unwatch(RedisIo *store) {
  if (redis_io_failed(store) || redis_io_cmd(store, nullptr, "UNWATCH") != 0) redis_io_disconnect(store);
}

/* Every key the writes touch holds a zone hash or nothing: a write into a
 * key of another type would fail inside EXEC, after the other writes of
 * the transaction were applied. 0, or -1 (logged) when one does not. */
static int zones_check_types(RedisIo *store, const std::vector<ZoneWrite> &writes) {
  for (const ZoneWrite &w : writes) {
    redisReply *r = nullptr;
    if (redis_io_cmd(store, &r, "TYPE settings:zone:%d", w.id) != 0) return -1;
    const bool status = r->type == REDIS_REPLY_STATUS;
    const bool zone = status && (strcmp(r->str, "hash") == 0 || strcmp(r->str, "none") == 0);
    if (!zone) log_error("settings:zone:%d holds a %s, not a zone: nothing written\n", w.id, status ? r->str : "?");
    redis_io_reply_free(r);
    if (!zone) return -1;
  }
  return 0;
}

/* How a zones transaction ended. */
enum ZonesApplied { ZONES_APPLIED, ZONES_CHANGED_MEANWHILE, ZONES_APPLY_FAILED };

/* Applies the checked writes as one transaction: the store takes all of
 * them or none, whatever happens to it or to the connection meanwhile.
 * ZONES_APPLIED when the store confirmed every write (one integer per
 * queued command); ZONES_CHANGED_MEANWHILE when a watched key changed and
 * the store wrote nothing, on a connection left clean. */
static ZonesApplied zones_apply(RedisIo *store, const std::vector<ZoneWrite> &writes, bool del) {
  if (redis_io_cmd(store, nullptr, "MULTI") != 0) {
    redis_io_disconnect(store);
    return ZONES_APPLY_FAILED;
  }
  size_t queued = 0;
  for (const ZoneWrite &w : writes) {
    if (del) {
      zone_delete(store, w.id);
      queued++;
    } else {
      zone_set(store, w);
      queued += w.name ? 5 : 4;
    }
  }
  redisReply *r = nullptr;
  int rc = redis_io_cmd(store, &r, "EXEC");
  if (rc == 0 && r->type == REDIS_REPLY_NIL) {
    redis_io_reply_free(r);
    return ZONES_CHANGED_MEANWHILE;
  }
  if (rc == 0 && (r->type != REDIS_REPLY_ARRAY || r->elements != queued)) {
    log_error("EXEC returned %zu results for %zu commands\n", r->type == REDIS_REPLY_ARRAY ? r->elements : 0,
              queued);
    rc = -1;
  }
  for (size_t i = 0; rc == 0 && i < r->elements; i++) {
    const redisReply *e = r->element[i];
    if (e->type == REDIS_REPLY_INTEGER) continue;
    if (e->type == REDIS_REPLY_ERROR)
      log_error("EXEC returned error: %s\n", e->str);
    else
      log_error("EXEC returned unexpected type %d\n", e->type);
    rc = -1;
  }
  redis_io_reply_free(r);
  /* After a failure the state of the connection is not known: a
   * transaction left open would take in the next request's commands.
   * Closing the connection drops it, and the next request reconnects. */
  if (rc != 0) {
    redis_io_fail(store, REDIS_IO_ERROR_ANSWER);
    redis_io_disconnect(store);
  }
  return rc == 0 ? ZONES_APPLIED : ZONES_APPLY_FAILED;
}

/* The listing of a request: one zone named by the query, or every zone. */
static void zones_list(json_t *zones_j, RestRequest *req, int32_t max) {
  RestQuery query(req);
  const char *zoneid = query.param("zoneid");
  if (zoneid)
    zone_one(req->store, zones_j, conv_strtol32(zoneid, nullptr));
  else
    zones_scan(req->store, zones_j, max);
}

/* Writes that meet another writer are decided again on what it left:
 * each attempt reads, checks and writes afresh, as if it came after the
 * other write. */
static const int ZONES_WRITE_ATTEMPTS = 5;

/* The workers of this daemon write zones one at a time, as a single
 * process does: two of them side by side would keep meeting each other's
 * writes, each attempt of one lost to the next request of the other. */
static WorkerLockFile zones_lock = {"/var/run/tolvix/vumoq-zones.lock", "Zones", false};

/* One attempt at the write of `list`, watched from its first read. REST_OK
 * once the store took it (`*max` then read in the same attempt), or the
 * answer to give; REST_OK with `*changed` set when another writer changed
 * a watched key meanwhile and nothing was written. */
static RestResult zones_write_once(RestRequest *req, json_t *list, bool del, int32_t *max, bool *changed) {
  RedisIo *store = req->store;
  if (zones_watch(store) != 0) return rest_store_failure(req);
  *max = zone_max_id(store);
  if (redis_io_failed(store)) {
    zones_unwatch(store);
    return rest_store_failure(req);
  }
  /* Every element is checked before the first write: a request is
   * applied whole or not at all. */
  std::vector<ZoneWrite> writes(json_array_size(list));
  ZoneIdSet claimed;
  size_t index;
  json_t *zone_j;
  json_array_foreach(list, index, zone_j) {
    VQ_ASSERT(zone_j != ((void *)0));
    RestResult rc = zone_check(store, zone_j, *max, del, &claimed, &writes[index]);
    if (redis_io_failed(store) || rc != REST_OK) {
      zones_unwatch(store);
      return redis_io_failed(store) ? rest_store_failure(req) : rc;
    }
  }
  if (zones_check_types(store, writes) != 0) {
    zones_unwatch(store);
    return rest_store_failure(req);
  }
  switch (zones_apply(store, writes, del)) {
    case ZONES_APPLIED:
      return REST_OK;
    case ZONES_CHANGED_MEANWHILE:
      log_debug("Zones changed by another writer meanwhile: deciding the write again");
      *changed = true;
      return REST_OK;
    case ZONES_APPLY_FAILED:
      break;
  }
  return rest_store_failure(req);
}

RestResult rest_handler_zones(RestRequest *req, RestNode *) {
  int method = req->method;
  RedisIo *store = req->store;

  JsonPtr out(json_object());
  json_t *zones_j = json_array();
  json_object_set_new(out.get(), "zones", zones_j);

  const bool del = method == REST_DELETE;
  json_t *list = method == REST_PUT || del ? json_object_get(req->json_in, "zones") : nullptr;
  const bool written = json_array_size(list) > 0;
  int32_t max = 0;
  if (written) {
    WorkerLock one_writer(&zones_lock);
    bool changed = true;
    for (int attempt = 0; changed && attempt < ZONES_WRITE_ATTEMPTS; attempt++) {
      changed = false;
      RestResult rc = zones_write_once(req, list, del, &max, &changed);
      if (rc != REST_OK) return rc;
    }
    if (changed) {
      log_notice("Zones changed by another writer meanwhile, %d times: nothing written\n", ZONES_WRITE_ATTEMPTS);
      return rest_store_failure(req);
    }
  } else {
    max = zone_max_id(store);
    if (redis_io_failed(store)) return rest_store_failure(req);
    if ((method == REST_PUT || del) && !list) {
      log_info("zones_j is null returning REST_INVALID_REQUEST");
      return REST_INVALID_REQUEST;
    }
  }

  zones_list(zones_j, req, max);
  if (redis_io_failed(store) && written) {
    /* The store confirmed the write: a listing lost with the connection
     * is read once more on a new one rather than answered as a failure,
     * which a client could take for a write not made and repeat. */
    log_notice("Zones written; reading them again on a new connection\n");
    redis_io_disconnect(store);
    redis_io_new_request(store);
    json_array_clear(zones_j);
    max = zone_max_id(store);
    if (!redis_io_failed(store)) zones_list(zones_j, req, max);
  }

  if (redis_io_failed(store)) return rest_store_failure(req);
  req->json_out = out.release();
  return REST_OK_JSON;
}
