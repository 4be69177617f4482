/* Zones resource: zone records in the store and the hex coding of their names.
 * Failures: a RestResult; the store's failure read from the store
 * (redis_io_failed) and answered with rest_store_failure. */
#ifndef VUMOQ_REST_ZONES_H
#define VUMOQ_REST_ZONES_H

#include <jansson.h>
#include <stddef.h>
#include <stdint.h>

#include <bitset>

#include "redis_io/redis_io.h"
#include "rest/rest_request.h"

/* A zone name is stored as at most 64 bytes, two hex digits each. */
enum {
  ZONE_NAME_MAX = 64,
  ZONE_NAME_HEX_MAX = ZONE_NAME_MAX * 2,
};

RestResult rest_handler_zones(RestRequest *req, RestNode *node);

/* Decodes the hex text `hex` into `out` (of `size` bytes, at least 1) and
 * terminates it. At most ZONE_NAME_HEX_MAX digits and size - 1 bytes are
 * decoded; anything after them is ignored. Each pair reads as its leading
 * hex digits (either case): a pair that starts with a non-digit gives 0,
 * which ends the name. An odd last digit is read alone. Returns the length
 * of the decoded text. */
size_t hex_decode(char *out, size_t size, const char *hex);

/* Changes are refused unless the stored maximum lies in 0..ZONE_ID_LIMIT. */
static const int32_t ZONE_ID_LIMIT = 256;

/* The ids a PUT has given its elements so far. */
using ZoneIdSet = std::bitset<ZONE_ID_LIMIT + 1>;

/* One checked element of a PUT (all members) or a DELETE (`id` only);
 * `name` (NULL: unchanged) points into the request body. */
struct ZoneWrite {
  int32_t id = -1;
  const char *name = nullptr;
  int32_t bw_up = 0, bw_down = 0, weight_up = 0, weight_down = 0;
};

/* The lowest id from 0 to `max` whose hash does not exist in `store` and
 * that `claimed` (if given) does not hold; -1 when there is none. */
int32_t zone_find_free(RedisIo *store, int32_t max, const ZoneIdSet *claimed);
/* Checks one element of a PUT or (`del`) a DELETE against the maximum id
 * and fills `w`; an element without an id gets the lowest free one that no
 * earlier element of the request took (`claimed`). REST_OK, or
 * REST_INVALID_REQUEST for an element that is not an object, a member of
 * another JSON type, a number outside 32 bits, an id out of range or no
 * free id. Sends only reads. */
RestResult zone_check(RedisIo *store, const json_t *zone_j, int32_t max, bool del, ZoneIdSet *claimed, ZoneWrite *w);
/* The writes of one checked element; their answers are the transaction's. */
void zone_set(RedisIo *store, const ZoneWrite &w);
void zone_delete(RedisIo *store, int32_t id);
/* The length of `name` cut to at most `max` bytes at the last whole UTF-8
 * character (the text is UTF-8, as the JSON library hands it out). */
size_t zone_name_cut(const char *name, size_t max);

#endif
