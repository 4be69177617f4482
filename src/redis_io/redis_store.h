/* The process-wide store connection of the daemon: the lifecycle makes
 * and ends it, and the front end hands it to each request (RestRequest's
 * `store`). Nothing below them reads it: the store client (redis_io.h)
 * and the handlers work on the connection they are given.
 * Failures: the exit status to end with (vumoq_store_init). */
#ifndef VUMOQ_REDIS_STORE_H
#define VUMOQ_REDIS_STORE_H

#include "redis_io/redis_io.h"

/* The one process-wide connection; set at start-up, cleared at teardown. */
extern RedisIo *rio;

#endif
