/* Process lifecycle: start-up stages, cloud file and the teardown. */
#include "main/vumoq.h"

#include <errno.h>
#include <jansson.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>

#include "main/front_end.h"
#include "base/log.h"
#include "base/proc_state.h"
#include "base/settings.h"
#include "base/vq_assert.h"
#include "main/workers.h"
#include "platform/daemon.h"
#include "redis_io/redis_io.h"
#include "redis_io/redis_store.h"
#include "rest_handlers/rest_handlers.h"

#define CLOUD_DEFAULT_URL "https://cloud.vumoq.net/api/v1"
// Both addresses keep the default unless cloud_config_load finds a string for them.
char cloud_credentials_url[256] = CLOUD_DEFAULT_URL;
char cloud_proxy_url[256] = CLOUD_DEFAULT_URL;

int vumoq_check_settings(void) {
  if (opts.redis_timeout == 0 || opts.redis_timeout > INT_MAX) {
    fprintf(stderr, "vumoq: invalid --redis-timeout: give a number of milliseconds from 1 to %d\n", INT_MAX);
    return 64;
  }
  /* The relay reads the operator's terminal: one reader, not several. */
  if (opts.workers > 1 && opts.debug_fastcgi) {
    fprintf(stderr, "vumoq: --debug-fastcgi cannot be used with --workers above 1\n");
    return 64;
  }
  return 0;
}

int vumoq_start_daemon(FastcgiFrontEnd *front) {
  /* Daemon mode puts /dev/null in place of descriptor 0: a listening
   * socket handed over there is taken over first. */
  fastcgi_adopt_listener(front);
  if (!opts.daemon) return 0;
  log_info("Running as daemon\n");
  // A return of 0 happens in the detached process, so the store connection made afterwards belongs
  // to the daemon.
  return start_daemon(opts.run_dir, opts.pid_file, 0);
}

int vumoq_store_init(void) {
  log_verbose("initializing redis io\n");
  rio = redis_io_create(opts.redis_server, opts.redis_port, opts.redis_unixsocket, (int)opts.redis_timeout);
  if (!rio) {
    log_error("could not initialize redis io\n");
    return -1;
  }
  // On failure rio stays set, and shutdown_all releases it.
  int rc = redis_io_connect(rio);
  if (rc != 0) {
    log_error("error connecting to redis server\n");
    return rc;
  }
  return 0;
}

/* ---- cloud configuration ---- */

static void cloud_url_set(json_t *doc, const char *member, char *buf, const char *too_long, const char *ok) {
  json_t *v = json_object_get(doc, member);
  // A missing member gives NULL, which is not a string either, so the buffer keeps its value.
  if (!json_is_string(v)) return;
  // snprintf returns the full text length; 255 is the longest that fits with its terminator.
  int n = snprintf(buf, 256, "%s", json_string_value(v));
  if (n > 255)
    log_error(too_long, 256);
  else
    log_verbose("%s url=%s.\n", ok, buf);
}

// An absent or unparsable file silently leaves the defaults. Members are borrowed from doc, so one
// decref releases everything.
void cloud_config_load(const char *path) {
  json_t *doc = json_load_file(path, 0, nullptr);
  if (!doc) return;
  cloud_url_set(doc, "credentials", cloud_credentials_url, "cloud.json: credentials path too long.  Max: %d\n",
                "Credentials");
  cloud_url_set(doc, "proxy", cloud_proxy_url, "cloud.json: proxy path too long.  Max: %d\n", "Proxy");
  json_decref(doc);
}

int vumoq_serve(FastcgiFrontEnd *front) {
  front->store = rio;
  int status = fastcgi_init(front);
  if (status != 0 || opts.workers <= 1) {
    while (status == 0) status = fastcgi_loop(front);
    return status;
  }
  /* The store was reachable; each worker makes connections of its own. */
  redis_io_disconnect(rio);
  front->store = nullptr;
  bool worker = false;
  status = workers_run(front, &worker);
  if (!worker) return status;
  while (status == 0) {
    status = fastcgi_loop(front);
    /* The next request to the measurement may come to another worker:
     * this one reaps its own child after each request. */
    meriko_reap();
  }
  return status;
}

void shutdown_all(FastcgiFrontEnd *front) {
  // Runs on every call, even a repeated one that returns just below.
  vumoq_signal_notes_flush();
  if (shutting_down) return;
  shutting_down = 1;
  if (rio) {
    RedisIo *r = rio;
    rio = nullptr;
    log_verbose("cleaning up redis io\n");
    // Disconnect must come first: redis_io_destroy does not free the main connection.
    redis_io_disconnect(r);
    redis_io_destroy(r);
  }
  // The front end still holds the freed pointer, so it is cleared before its shutdown runs.
  front->store = nullptr;
  fastcgi_shutdown(front);
  // Last, so the pid file stays locked until the rest is down.
  if (opts.daemon) shutdown_daemon();
}
