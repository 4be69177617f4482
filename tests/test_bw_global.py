"""Black-box tests of /api/bw_config and /api/global over a live private Redis."""
import json
import os
import re
import signal
import time

import pytest

from answer_proxy import AnswerProxy
from conftest import RedisServer, load_sample
from replies import JSON_HEADER, PAGE_500_REDIS, page_405


GET_UP = [b"GET", b"settings:bw:up"]
GET_DOWN = [b"GET", b"settings:bw:down"]


# ---- /api/bw_config ----

def test_bw_config_document(store, counted, limits):
    proxy, d = counted
    proxy.take()
    r = d.request("GET", "/api/bw_config")
    assert r.stdout == JSON_HEADER + b'{"bw_config":{"up_limit":500,"down_limit":900}}'
    cost = proxy.take()
    # each limit read once, in at most a round trip each
    assert sorted(cost.commands) == [GET_DOWN, GET_UP] and cost.within(2, 2), cost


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


@pytest.mark.parametrize("up,down", [
    (None, "900"),
    ("500", None),
    (None, None),
    ("hash", "900"),  # a key of another type: the read fails
    ("500", "hash"),
])
def test_bw_config_missing_limit_is_500(store, counted, up, down):
    proxy, daemon = counted
    for key, value in (("settings:bw:up", up), ("settings:bw:down", down)):
        if value == "hash":
            store.hset(key, "x", "1")
        elif value is not None:
            store.set(key, value)
    proxy.take()
    r = daemon.request("GET", "/api/bw_config")
    assert r.stdout == PAGE_500_REDIS
    cost = proxy.take()
    # no more than each limit once; an unanswered first one may spare the second
    assert cost.commands in ([GET_UP], [GET_UP, GET_DOWN], [GET_DOWN, GET_UP]) and cost.within(2, 2), cost
    # The detail belongs to that request only.
    store.delete("settings:bw:up", "settings:bw:down")
    store.set("settings:bw:up", "1")
    store.set("settings:bw:down", "2")
    assert daemon.request("GET", "/api/bw_config").stdout == \
        JSON_HEADER + b'{"bw_config":{"up_limit":1,"down_limit":2}}'


@pytest.mark.parametrize("path", ["/api/bw_config", "/api/global"])
@pytest.mark.parametrize("method", ["PUT", "POST", "DELETE"])
def test_only_get_is_allowed(store, daemon, limits, path, method, monitor):
    monitor.commands()
    r = daemon.request(method, path)
    assert r.stdout == page_405(method, "GET")
    assert monitor.commands() == []


def test_bw_config_store_down_is_500(doomed):
    srv, d = doomed
    with srv.client() as c:
        c.set("settings:bw:up", "500")
        c.set("settings:bw:down", "900")
    assert d.request("GET", "/api/bw_config").status == 200
    srv.stop()
    assert d.request("GET", "/api/bw_config").stdout == PAGE_500_REDIS
    assert d.request("GET", "/api/bw_config").stdout == PAGE_500_REDIS
    assert d.alive()


def test_bw_config_sample_data(store, daemon, redis_server):
    load_sample(redis_server.sock)
    r = daemon.request("GET", "/api/bw_config")
    assert r.stdout == JSON_HEADER + b'{"bw_config":{"up_limit":20000,"down_limit":100000}}'


# ---- /api/global ----

def system_uptime():
    with open("/proc/uptime") as f:
        return float(f.read().split()[0])


def test_global_document(store, daemon, monitor):
    monitor.commands()
    r = daemon.request("GET", "/api/global")
    assert monitor.commands() == []  # no store access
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


# ---- /api/health ----

HEALTH_OK = JSON_HEADER + b'{"store":"ok"}'
HEALTH_DOWN = (b"Status: 503 Service Unavailable\r\n" + JSON_HEADER +
               b'{"store":"down","error":"The store does not answer."}')


def test_health_asks_the_store_once(store, daemon, monitor):
    monitor.commands()
    assert daemon.request("GET", "/api/health").stdout == HEALTH_OK
    assert monitor.commands() == [[b"PING"]]
    # hidden from the listing of /api, answered as any resource otherwise
    assert "health" not in json.loads(daemon.request("GET", "/api").body)
    assert daemon.request("PUT", "/api/health").stdout == page_405("PUT", "GET")


def test_health_follows_the_store(tmpdir_path, start_daemon):
    srv = RedisServer(os.path.join(tmpdir_path, "health")).start()
    try:
        d = start_daemon(redis_sock=srv.sock, args=["--redis-timeout", "500"])
        assert d.request("GET", "/api/health").stdout == HEALTH_OK
        srv.proc.send_signal(signal.SIGSTOP)  # no answer within the timeout
        try:
            assert d.request("GET", "/api/health").stdout == HEALTH_DOWN
        finally:
            srv.proc.send_signal(signal.SIGCONT)
        assert d.request("GET", "/api/health").stdout == HEALTH_OK  # reconnected
        srv.stop()
        assert d.request("GET", "/api/health").stdout == HEALTH_DOWN
        srv.start()
        assert d.request("GET", "/api/health").stdout == HEALTH_OK  # reconnected on the request itself
        proxy = AnswerProxy(srv.sock, os.path.join(tmpdir_path, "health.sock"),
                            lambda args: b"-LOADING Redis is loading the dataset in memory\r\n"
                            if args[0].upper() == b"PING" else None)
        try:
            d2 = start_daemon(redis_sock=proxy.path)
            assert d2.request("GET", "/api/health").stdout == HEALTH_DOWN  # an error answer is no "ok"
        finally:
            proxy.close()
    finally:
        srv.stop()
