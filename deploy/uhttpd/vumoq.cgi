#!/bin/sh
# uhttpd in front of Vumoq. uhttpd, OpenWrt's default web server, speaks no
# FastCGI, but runs CGI programs from /www/cgi-bin: install this file as
# /www/cgi-bin/vumoq (mode 0755). uhttpd then starts it for every request
# under /cgi-bin/vumoq, with the request in the CGI environment (REQUEST_URI
# as the client sent it, which is what the daemon reads) and the body on
# standard input; cgi-fcgi hands both to the daemon over FastCGI and writes
# its reply back. The daemon strips the same prefix (its --uri-prefix,
# /cgi-bin/vumoq by default).
#
# Each request costs a fork and exec of cgi-fcgi (README.md, "On the
# router", has the figures); where that matters, use nginx or lighttpd,
# which talk FastCGI to the daemon themselves.
#
# The daemon's address: what the init script wrote for the configured
# listener (a unix socket path, or host:port), else the default TCP port.
# Read with the shell's own `read`: no further process per request.
ADDRESS_FILE=/var/run/vumoq/fcgi-address
address=
[ -r "$ADDRESS_FILE" ] && read -r address <"$ADDRESS_FILE"
exec /usr/bin/cgi-fcgi -bind -connect "${address:-127.0.0.1:9000}"
