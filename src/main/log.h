/* Logging: six message classes routed to standard error or the system log. */
#ifndef VUMOQ_LOG_H
#define VUMOQ_LOG_H

#include <syslog.h>

#include "main/settings.h"

/* Emits one already-filtered message: to syslog with `prio` in daemon mode,
 * to standard error otherwise. Nothing is added to the text. */
void log_write(int prio, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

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
