/* Parameter lookup in a FastCGI request's environment, for the layers that
 * read the request. */
#ifndef VUMOQ_FASTCGI_PARAM_H
#define VUMOQ_FASTCGI_PARAM_H

#include <fcgiapp.h>

/* FCGX_GetParam, with "" for a missing parameter. */
const char *fastcgi_get_param(const char *name, FCGX_ParamArray envp);

#endif
