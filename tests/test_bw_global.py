"""Black-box tests of /api/bw_config and /api/global (spec Part 4.6)."""
import json
import os
import re
import subprocess
import time

import pytest

from conftest import ROOT, RedisServer

JSON_HEADER = b"Content-type: application/json\r\n\r\n"
PAGE_500_REDIS = (
    b"Status: 500 Internal Server Error\r\nContent-type: text/html\r\n\r\n<html><head><title>500 - "
    b"Internal Server Error</title></head><body><h1>Internal Server Error</h1><p>An internal server "
    b"error has occured: Server error returned by handler\n</p><p>Redis error</p></body></html>\r\n")


def unescape_monitor(b):
    out = bytearray()
    i = 0
    while i < len(b):
        if b[i] == 0x5C:
            n = b[i + 1:i + 2]
            if n == b"x":
                out.append(int(b[i + 2:i + 4], 16))
                i += 4
                continue
            out.append({b"n": 10, b"r": 13, b"t": 9, b"a": 7, b"b": 8}.get(n, n[0]))
            i += 2
            continue
        out.append(b[i])
        i += 1
    return bytes(out)


class StoreMonitor:
    """Records, through MONITOR, every command that reaches the store from its
    start until commands() is called, each as its list of argument bytes."""
    ARG = re.compile(rb'"((?:[^"\\]|\\.)*)"')
    END = b"vumoq-test-monitor-end"

    def __init__(self, client):
        self.client = client
        self.conn = client.connection_pool.get_connection("MONITOR")
        self.conn.send_command("MONITOR")
        assert self.conn.read_response() in (b"OK", "OK", True)

    def commands(self):
        self.client.echo(self.END)
        out = []
        try:
            while True:
                line = self.conn.read_response()
                args = [unescape_monitor(a) for a in self.ARG.findall(line.split(b"] ", 1)[1])]
                if args and args[0].lower() == b"echo" and args[1:] == [self.END]:
                    return out
                out.append(args)
        finally:
            self.conn.disconnect()
            self.client.connection_pool.release(self.conn)


GET_UP = [b"GET", b"settings:bw:up"]
GET_DOWN = [b"GET", b"settings:bw:down"]


# ---- /api/bw_config ----

def test_bw_config_document(store, daemon):
    store.set("settings:bw:up", "500")
    store.set("settings:bw:down", "900")
    mon = StoreMonitor(store)
    r = daemon.request("GET", "/api/bw_config")
    assert r.stdout == JSON_HEADER + b'{"bw_config":{"up_limit":500,"down_limit":900}}'
    assert mon.commands() == [GET_UP, GET_DOWN]


@pytest.mark.parametrize("up,down,limits", [
    ("0", "0", (0, 0)),
    ("abc", "12abc", (0, 12)),
    ("", " 7", (0, 7)),
    ("-5", "+5", (-5, 5)),
    ("2147483647", "-2147483648", (2147483647, -2147483648)),
    ("99999999999", "-99999999999", (2147483647, -2147483648)),  # atoi into 32 bits, on every word size
    ("4294967296", "4294967295", (2147483647, 2147483647)),  # clamped, not the low 32 bits
])
def test_bw_config_conversion(store, daemon, up, down, limits):
    store.set("settings:bw:up", up)
    store.set("settings:bw:down", down)
    r = daemon.request("GET", "/api/bw_config")
    assert r.status == 200
    assert json.loads(r.body) == {"bw_config": {"up_limit": limits[0], "down_limit": limits[1]}}


@pytest.mark.parametrize("up,down,sent", [
    (None, "900", [GET_UP]),  # the second key is not asked for
    ("500", None, [GET_UP, GET_DOWN]),
    (None, None, [GET_UP]),
    ("hash", "900", [GET_UP]),  # a key of another type: the read fails
    ("500", "hash", [GET_UP, GET_DOWN]),
])
def test_bw_config_missing_limit_is_500(store, daemon, up, down, sent):
    for key, value in (("settings:bw:up", up), ("settings:bw:down", down)):
        if value == "hash":
            store.hset(key, "x", "1")
        elif value is not None:
            store.set(key, value)
    mon = StoreMonitor(store)
    r = daemon.request("GET", "/api/bw_config")
    assert r.stdout == PAGE_500_REDIS
    assert mon.commands() == sent
    # The detail belongs to that request only.
    store.delete("settings:bw:up", "settings:bw:down")
    store.set("settings:bw:up", "1")
    store.set("settings:bw:down", "2")
    assert daemon.request("GET", "/api/bw_config").stdout == \
        JSON_HEADER + b'{"bw_config":{"up_limit":1,"down_limit":2}}'


@pytest.mark.parametrize("path", ["/api/bw_config", "/api/global"])
@pytest.mark.parametrize("method", ["PUT", "POST", "DELETE"])
def test_only_get_is_allowed(store, daemon, path, method):
    store.set("settings:bw:up", "500")
    store.set("settings:bw:down", "900")
    mon = StoreMonitor(store)
    r = daemon.request(method, path)
    assert r.stdout == (b"Status: 405 Method Not Allowed\r\n" + JSON_HEADER +
                        b'{"error":"Unsupported Method: %s; (supported: GET)"}' % method.encode())
    assert mon.commands() == []


@pytest.fixture
def doomed(tmpdir_path, start_daemon):
    """A daemon on a Redis of its own, which the test stops."""
    srv = RedisServer(os.path.join(tmpdir_path, "doomed")).start()
    c = srv.client()
    c.set("settings:bw:up", "500")
    c.set("settings:bw:down", "900")
    d = start_daemon(redis_sock=srv.sock)
    yield srv, d
    srv.stop()


def test_bw_config_store_down_is_500(doomed):
    srv, d = doomed
    assert d.request("GET", "/api/bw_config").status == 200
    srv.stop()
    assert d.request("GET", "/api/bw_config").stdout == PAGE_500_REDIS
    assert d.request("GET", "/api/bw_config").stdout == PAGE_500_REDIS
    assert d.alive()


def test_bw_config_sample_data(store, daemon, redis_server):
    subprocess.run([os.path.join(ROOT, "scripts", "load-sample-data"), redis_server.sock], check=True,
                   capture_output=True)
    r = daemon.request("GET", "/api/bw_config")
    assert r.stdout == JSON_HEADER + b'{"bw_config":{"up_limit":20000,"down_limit":100000}}'


# ---- /api/global ----

def system_uptime():
    with open("/proc/uptime") as f:
        return float(f.read().split()[0])


def test_global_document(store, daemon):
    mon = StoreMonitor(store)
    r = daemon.request("GET", "/api/global")
    assert mon.commands() == []  # no store access
    assert r.status == 200 and r.stdout.startswith(JSON_HEADER)
    m = re.fullmatch(rb'\{"epoch":(\d+),"uptime":(\d+)\}', r.body)
    assert m, r.body
    epoch, uptime = int(m.group(1)), int(m.group(2))
    assert abs(epoch - time.time()) <= 5
    assert abs(uptime - system_uptime()) <= 5


def test_global_uptime_never_decreases(daemon):
    values = []
    for _ in range(3):
        values.append(json.loads(daemon.request("GET", "/api/global").body))
        time.sleep(0.6)
    assert [v["uptime"] for v in values] == sorted(v["uptime"] for v in values)
    assert [v["epoch"] for v in values] == sorted(v["epoch"] for v in values)


def test_global_with_store_down(doomed):
    srv, d = doomed
    srv.stop()
    r = d.request("GET", "/api/global")
    assert r.status == 200
    assert list(json.loads(r.body)) == ["epoch", "uptime"]
