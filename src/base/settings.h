/* The Settings record and the command-line parser that fills it once at start-up.
 * Failures: the exit status to end with (parse_options), after the message. */
#ifndef VUMOQ_SETTINGS_H
#define VUMOQ_SETTINGS_H

#include <stdint.h>

struct Settings {
  int32_t port;
  const char *host;
  uint8_t daemon;
  const char *run_dir;
  const char *pid_file;
  uint8_t debug_fastcgi;
  uint8_t fastcgi_echo;
  uint8_t use_syslog;
  int32_t log_level;
  const char *elog_file;
  const char *elog_binary;
  const char *uri_prefix;
  uint32_t uri_prefix_len;
  const char *redis_server;
  int32_t redis_port;
  uint32_t redis_timeout;
  const char *redis_unixsocket; /* none (NULL) means TCP */
  const char *socket_path;      /* listen on this unix socket instead of TCP; none (NULL) means TCP */
  uint32_t socket_mode;         /* access mode of that socket */
  int32_t socket_gid;           /* its group, -1 to keep the daemon's */
  int32_t workers;              /* processes accepting on the listener; above 1, a supervisor forks them */
};

/* The most worker processes --workers takes. */
static const int WORKERS_MAX = 64;

/* Process-wide; text fields point at defaults or into argv and are never freed. */
extern Settings opts;

/* Clears opts, stores the defaults and runs argp over argv. Returns argp's
 * result (0); usage errors and refused values end the process with a
 * message and status 64. `argp_flags` are passed to argp_parse: with
 * ARGP_NO_ERRS a refused value returns EINVAL or ERANGE instead, silently
 * (for callers that must not exit, such as a fuzz target). */
int parse_options(int argc, char **argv, unsigned argp_flags = 0);

#endif
