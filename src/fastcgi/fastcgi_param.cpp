/* Parameter lookup in a FastCGI request's parameter list. */
#include "fastcgi/fastcgi_param.h"

#include <string.h>

// Compares each entry's start with `name` and requires '=' right after it, so "HOST" does not
// match "HOSTNAME=x"; the result points into the entry itself.
const char *fastcgi_find_param(const char *name, char *const *envp) {
  if (!name || !envp) return nullptr;
  size_t len = strlen(name);
  for (; *envp; envp++)
    if (strncmp(name, *envp, len) == 0 && (*envp)[len] == '=') return *envp + len + 1;
  return nullptr;
}

const char *fastcgi_get_param(const char *name, char *const *envp) {
  const char *v = fastcgi_find_param(name, envp);
  return v ? v : "";
}
