/* Parameter lookup in a FastCGI request's environment. */
#include "fastcgi/fastcgi_param.h"

const char *fastcgi_get_param(const char *name, FCGX_ParamArray envp) {
  const char *v = FCGX_GetParam(name, envp);
  return v ? v : "";
}
