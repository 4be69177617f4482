/* Logging: six message classes routed to standard error or the system log.
 * Nothing fails: a log line that cannot be written is dropped. */
#ifndef VUMOQ_LOG_H
#define VUMOQ_LOG_H

#include <stddef.h>
#include <syslog.h>

#include "base/settings.h"

/* Emits one already-filtered message: to the system log with `prio` in
 * daemon mode or with --use-syslog, to standard error otherwise. The line
 * ends with exactly one "\n" (added when the format has none), and control
 * bytes and bytes that are not UTF-8 are written as \xNN, so that text taken
 * from a client or the store can neither break nor colour the line. No time
 * stamp or name is added. Once a write to standard error fails (a reader
 * that went away), standard error is given up for good. */
void log_write(int prio, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

/* Opens the system log under the program's name when --use-syslog is given
 * in the foreground (daemon mode leaves that to the daemon layer). */
void log_open(void);

/* In a worker of the supervisor: its lines carry its pid (a prefix
 * "vumoq[PID]: " on standard error; the system log's own pid field). */
void log_as_worker(int pid);

/* For a signal handler about to end the process: one attempt to write the
 * ready-made line `text` to standard error, only where messages go there,
 * the stream still works and the write cannot block. Async-signal-safe. */
void log_last_words(const char *text, size_t len);

#ifdef __FILE_NAME__
#define LOG_FILE_BASE __FILE_NAME__
#else
#define LOG_FILE_BASE __FILE__
#endif

/* The level is tested before any argument is evaluated. */
#define LOG_AT(threshold, prio, ...)                          \
  do {                                                        \
    if (opts.log_level >= (threshold)) log_write((prio), __VA_ARGS__); \
  } while (0)

#define log_error(...) LOG_AT(3, LOG_ERR, __VA_ARGS__)
#define log_warning(...) LOG_AT(4, LOG_WARNING, __VA_ARGS__)
#define log_notice(fmt, ...) LOG_AT(5, LOG_NOTICE, "(NOTICE): " fmt, ##__VA_ARGS__)
#define log_info(fmt, ...) LOG_AT(6, LOG_INFO, "(INFO): " fmt, ##__VA_ARGS__)
#define log_verbose(fmt, ...) \
  LOG_AT(7, LOG_DEBUG, "(VERBOSE: %s:%d): " fmt, LOG_FILE_BASE, __LINE__, ##__VA_ARGS__)
/* The level never reaches 8, so DEBUG lines are compiled in but never written. */
#define log_debug(fmt, ...) \
  LOG_AT(8, LOG_DEBUG, "(DEBUG: %s:%d): " fmt, LOG_FILE_BASE, __LINE__, ##__VA_ARGS__)

#endif
