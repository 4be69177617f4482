/* Set-up shared by the fuzz targets: quiet settings, a store that is never reached, input splitting, checks. */
#ifndef VUMOQ_FUZZ_COMMON_H
#define VUMOQ_FUZZ_COMMON_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "base/settings.h"
#include "main/vumoq.h"
#include "redis_io/redis_store.h"

/* The defaults of a daemon started without options, with logging off:
 * message texts are not what is being fuzzed, and writing them would
 * dominate the run time. */
inline void fuzz_settings_quiet() {
  static char prog[] = "vumoq";
  static char *argv[] = {prog, nullptr};
  parse_options(1, argv);
  opts.log_level = 0;
}

/* A store client that exists but never reaches a server: its socket path
 * does not exist, so each request's reconnection fails at once and every
 * command fails, and the handlers take their store-failure paths. */
inline void fuzz_store_unreachable() {
  rio = redis_io_create(nullptr, 0, "/nonexistent-vumoq-fuzz/redis.sock", 100);
}

/* Splits `data` at the first `fields` newlines; the rest, newlines and
 * all, is the last element. Fewer newlines give fewer elements. */
inline std::vector<std::string> fuzz_split_lines(const uint8_t *data, size_t size, size_t fields) {
  std::vector<std::string> out;
  size_t start = 0;
  while (out.size() < fields) {
    size_t i = start;
    while (i < size && data[i] != '\n') i++;
    if (i >= size) break;
    out.emplace_back((const char *)data + start, i - start);
    start = i + 1;
  }
  out.emplace_back((const char *)data + start, size - start);
  return out;
}

/* A broken property stops the run; libFuzzer keeps the input as a crash. */
[[noreturn]] inline void fuzz_check_failed(const char *cond, const char *file, int line) {
  fprintf(stderr, "%s:%d: property failed: %s\n", file, line, cond);
  abort();
}
#define FUZZ_CHECK(cond) ((cond) ? (void)0 : fuzz_check_failed(#cond, __FILE__, __LINE__))

#endif
