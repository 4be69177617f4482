#!/bin/sh
# uhttpd in front of Vumoq. uhttpd, OpenWrt's default web server, speaks no
# FastCGI, but runs CGI programs from /www/cgi-bin: install this file as
# /www/cgi-bin/vumoq (mode 0755). uhttpd then starts it for every request
# under /cgi-bin/vumoq, with the request in the CGI environment (REQUEST_URI
# as the client sent it, which is what the daemon reads) and the body on
# standard input; vumoq-cgi hands both to the daemon over FastCGI and writes
# its reply back. The daemon strips the same prefix (its --uri-prefix,
# /cgi-bin/vumoq by default). A daemon that cannot be reached gets the
# client a 502 reply, one that does not answer within 10 seconds a 504.
#
# Each request costs a fork and exec of vumoq-cgi (README.md, "On the
# router", has the figures); where that matters, use nginx or lighttpd,
# which talk FastCGI to the daemon themselves.
#
# The daemon's address: what the init script wrote for the configured
# listener (a unix socket path, or host:port), else the default TCP port.
# Read with the shell's own `read`: no further process per request.
ADDRESS_FILE=/var/run/vumoq/fcgi-address
RELAY=/usr/bin/vumoq-cgi
address=
[ -r "$ADDRESS_FILE" ] && read -r address <"$ADDRESS_FILE"
exec "$RELAY" "${address:-127.0.0.1:9000}"
