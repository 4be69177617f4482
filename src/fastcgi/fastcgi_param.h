/* Parameter lookup in a FastCGI request's parameter list, for the layers
 * that read the request.
 * Nothing fails: a missing parameter is NULL (find) or "" (get). */
#ifndef VUMOQ_FASTCGI_PARAM_H
#define VUMOQ_FASTCGI_PARAM_H

/* The value of the first "NAME=value" entry of `envp` (NULL-terminated)
 * named `name`, or "" when there is none. */
const char *fastcgi_get_param(const char *name, char *const *envp);
/* The same, with NULL when there is none. */
const char *fastcgi_find_param(const char *name, char *const *envp);

#endif
