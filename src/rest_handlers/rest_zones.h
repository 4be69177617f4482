/* Zones resource: zone records in the store and the hex coding of their names. */
#ifndef VUMOQ_REST_ZONES_H
#define VUMOQ_REST_ZONES_H

#include <jansson.h>
#include <stddef.h>
#include <stdint.h>

#include "rest/rest.h"

/* A zone name is stored as at most 64 bytes, two hex digits each. */
enum {
  ZONE_NAME_MAX = 64,
  ZONE_NAME_HEX_MAX = ZONE_NAME_MAX * 2,
};

RestResult rest_handler_zones(RestRequest *req, RestNode *node);

void zone_append(json_t *zones_j, int32_t id);
int zone_get_and_append(json_t *current, int32_t id, const char *keyname);
int zone_get_and_append_decoded(json_t *current, int32_t id, const char *keyname);

/* Decodes the hex text `hex` into `out` (of `size` bytes, at least 1) and
 * terminates it. At most ZONE_NAME_HEX_MAX digits and size - 1 bytes are
 * decoded; anything after them is ignored. Each pair reads as its leading
 * hex digits (either case): a pair that starts with a non-digit gives 0,
 * which ends the name. An odd last digit is read alone. Returns the length
 * of the decoded text. */
size_t hex_decode(char *out, size_t size, const char *hex);

int32_t zone_find_free(int32_t max);
int zone_set(json_t *zone_j, int32_t max);
int zone_delete(json_t *zone_j, int32_t max);

#endif
