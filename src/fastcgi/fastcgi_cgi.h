/* The CGI bridge, for web servers that speak no FastCGI (uhttpd): one CGI
 * request, its environment and body, passed to the daemon, and the
 * daemon's reply written out as the CGI program's output.
 * Failures: the CGI program's exit status, after the client got a 502 or 504
 * reply. */
#ifndef VUMOQ_FASTCGI_CGI_H
#define VUMOQ_FASTCGI_CGI_H

/* The body's length as the CGI environment `env` announces it
 * (CONTENT_LENGTH; 0 when it is missing or not a number). */
unsigned long long fastcgi_cgi_body_length(char **env);

/* `address`: "host:port", or the path of a unix socket. `env`: the CGI
 * environment, passed on whole as the request's parameters; the body is
 * CONTENT_LENGTH bytes of `in_fd`, read whole within `body_ms` before the
 * daemon is reached: one that does not come in time gets the client a 408
 * reply, one that ends early a 400, none of them sent to the daemon. A body
 * announced above FASTCGI_BODY_MAX is the caller's to answer first (the
 * daemon's own 413, which vumoq-cgi writes with the daemon's JSON writer).
 * The reply
 * goes to `out_fd` (its STDERR stream to `err_fd`). A daemon that cannot be
 * reached, or sends nothing within `timeout_ms`, gets the client a 502 or
 * 504 reply instead. Returns the exit status: 0 when a whole reply was
 * written, 1 otherwise. */
int fastcgi_cgi_relay(const char *address, char **env, int in_fd, int out_fd, int err_fd, int timeout_ms,
                      int body_ms);

#endif
