/* Fuzz target: whenever the compact-form check lets a stored text through
 * as it is, jansson's load and compact dump of it give the same bytes. */
#include <jansson.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "fuzz/fuzz_common.h"
#include "json/json_compact.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  /* The listing hands the check a store text as a C string. */
  const std::string text((const char *)data, size);
  if (!json_is_compact_dump(text.data(), text.size())) return 0;
  FUZZ_CHECK(memchr(text.data(), 0, text.size()) == nullptr);
  json_error_t error;
  json_t *doc = json_loads(text.c_str(), 0, &error);
  if (!doc) fprintf(stderr, "jansson refuses it: %s\n", error.text);
  FUZZ_CHECK(doc != nullptr);
  char *dumped = json_dumps(doc, JSON_COMPACT);
  FUZZ_CHECK(dumped != nullptr);
  FUZZ_CHECK(strcmp(dumped, text.c_str()) == 0);
  free(dumped);
  json_decref(doc);
  return 0;
}
