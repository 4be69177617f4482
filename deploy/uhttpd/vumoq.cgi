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
# Each request costs a fork and exec of vumoq-cgi (docs/deployment.md, "Which
# web server hookup", has the figures); where that matters, use nginx or lighttpd,
# which talk FastCGI to the daemon themselves.
#
# The daemon's address: what the init script wrote for the configured
# listener (a unix socket path, or host:port), else the default TCP port.
# Read with the shell's own `read`: no further process per request.
ADDRESS_FILE=/var/run/vumoq/fcgi-address
RELAY=/usr/bin/vumoq-cgi
# The router's own names that may reach the API besides IP addresses and
# localhost (UCI allow_host, one line, separated by spaces, written by the
# init script).
ALLOW_FILE=/var/run/vumoq/allow-hosts

# DNS rebinding: a web page on another site can make its own name point at
# the router, and its requests then go to the API as if they were that
# site's own; the API has no login. A browser always sends the name it used
# as Host (lower case): only an IP address, localhost or a name of the
# router's own passes.
host_allowed() {
	h=$1
	case $h in
		\[*\]:*) h=${h%:*} ;;
		\[*) ;;
		*:*) h=${h%:*} ;;
	esac
	h=${h%.}
	case $h in
		localhost) return 0 ;;
		\[*\])
			h=${h#?}
			h=${h%?}
			case $h in
				'' | *[!0-9a-f:.]*) return 1 ;;
				*) return 0 ;;
			esac
			;;
		*[!0-9.]* | *..* | .* | *.*.*.*.*) ;;
		*.*.*.*) return 0 ;;
	esac
	for name in $allow; do
		[ "$h" = "$name" ] && return 0
	done
	return 1
}

allow=
[ -r "$ALLOW_FILE" ] && read -r allow <"$ALLOW_FILE"
if ! host_allowed "${HTTP_HOST:-}"; then
	printf 'Status: 403 Forbidden\r\nContent-Type: text/plain\r\n\r\nForbidden\n'
	exit 0
fi

address=
[ -r "$ADDRESS_FILE" ] && read -r address <"$ADDRESS_FILE"
exec "$RELAY" "${address:-127.0.0.1:9000}"
