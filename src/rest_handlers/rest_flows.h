/* Flows resource (Part 4.2): the flow builders and the bandwidth settings
 * reader that the nodes (Part 4.1) and bandwidth settings (Part 4.6)
 * resources share. */
#ifndef VUMOQ_REST_FLOWS_H
#define VUMOQ_REST_FLOWS_H

#include <jansson.h>
#include <stdint.h>

/* Reads "GET settings:bw:up" and then "GET settings:bw:down" into the given
 * places (either may be NULL), each as atoi reads it into 32 bits. Both
 * places are 0 at first; the second command is not sent when the first
 * fails or finds no key. 0 when both were read, -1 otherwise. */
int bw_limits_get(int32_t *up, int32_t *down);

/* Builds the flow object of `uid` from the store and appends it to the
 * array `flows_j`. 0 when appended, -1 when the flow was dropped. */
int flow_append(json_t *flows_j, const char *uid);

/* Sets "up_profile_active" or "down_profile_active" (by whether `dir` begins
 * with "d") in `policies_j`: 0 for "best", 1 for "good", 2 otherwise.
 * Returns the result of the store read. */
int flow_active_profile_set(json_t *policies_j, const char *uid, const char *dir);

#endif
