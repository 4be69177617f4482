/* The process-wide store connection of the daemon. */
#include "redis_io/redis_store.h"

RedisIo *rio = nullptr;
