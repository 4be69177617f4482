/* The process-wide store connection of the daemon, which every handler
 * uses. The store client (redis_io.h) itself works on the connection it is
 * given and does not see this one. */
#ifndef VUMOQ_REDIS_STORE_H
#define VUMOQ_REDIS_STORE_H

#include "redis_io/redis_io.h"

/* The one process-wide connection; set at start-up, cleared at teardown. */
extern RedisIo *rio;

#endif
