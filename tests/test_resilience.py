"""Stalled peers and store restarts: the daemon keeps serving."""
import socket
import time

import fcgi_client
from conftest import fastcgi_limits

# Short limits (the defaults are in docs/limits.md): a connection, or a kept one
# between requests, that sends nothing for FIRST_BYTE seconds is dropped, and
# a request must arrive whole within REQUEST_DEADLINE.
FIRST_BYTE, REQUEST_DEADLINE = 0.3, 0.6
# What the measuring side may add: a start, a request, a busy machine.
MARGIN = 1.5


def short_daemon(start_daemon):
    return start_daemon(env=fastcgi_limits(first_byte_ms=FIRST_BYTE * 1000, request_ms=REQUEST_DEADLINE * 1000))


def test_stalled_peer_is_dropped_and_others_are_served(start_daemon, store):
    d = short_daemon(start_daemon)
    stalled = socket.create_connection(("127.0.0.1", d.port))
    stalled.sendall(fcgi_client.record(fcgi_client.BEGIN_REQUEST, 1, b"\0\1\0\0\0\0\0\0"))
    time.sleep(0.1)
    started = time.monotonic()
    r = d.request("GET", "/api/events", timeout=30)
    assert r.status == 200 and "flows" in r.json()
    assert time.monotonic() - started < REQUEST_DEADLINE + MARGIN
    # the stalled connection was closed by the daemon
    stalled.settimeout(5)
    assert stalled.recv(100) == b""
    stalled.close()


def test_idle_kept_connection_is_dropped(start_daemon, store):
    d = short_daemon(start_daemon)
    with d.connect() as kept:
        kept.request(fcgi_client.make_params("GET", "/cgi-bin/vumoq/api"), keep_conn=True)
        started = time.monotonic()
        r = d.request("GET", "/api/debug", timeout=30)
        assert r.status == 200
        assert time.monotonic() - started < FIRST_BYTE + MARGIN


def test_reconnects_after_store_restart(start_daemon, lost_store):
    srv = lost_store
    srv.client().set("settings:max_zone_id", "0")
    d = start_daemon(redis_sock=srv.sock)
    assert d.request("GET", "/api/events").status == 200
    srv.stop()
    srv.start()
    # Nothing else touched the connection: the first store command of the
    # next request finds it closed and reconnects once (in each worker, whose
    # connection is its own: every step asks each of them).
    n = d.workers
    d.request_each("GET", "/api/bw_config")
    assert d.log().count("(NOTICE): Reconnecting to Redis server %s:0\n" % srv.sock) == n
    srv.client().set("settings:bw:up", "5")
    srv.client().set("settings:bw:down", "6")
    replies = d.request_each("GET", "/api/bw_config")
    assert [r.status for r in replies] == [200] * n, replies
    assert d.log().count("Reconnecting") == n
    # While the store is down every request tries once and fails as usual.
    srv.stop()
    assert [r.status for r in d.request_each("GET", "/api/bw_config")] == [500] * n
    assert d.log().count("Reconnecting") == 2 * n
    assert d.alive()
