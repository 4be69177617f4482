"""An error answer at any one read of a flow or node listing: the reply is the 500 page "Redis error".

Nothing has been written when the first item's reads fail, so the request fails whole, and through the
web servers the client gets that 500 page rather than a 200 that breaks off. The store's keys are named one at a time: a proxy answers every command that
has the key among its arguments with an error.
"""
import os
import shutil
import signal
import subprocess

import pytest

from answer_proxy import AnswerProxy, naming
from conftest import PREFIX, RedisServer
from replies import JSON_HEADER, PAGE_500_REDIS
from webserver import WebServer

UID, MAC, POLICY, TYPE = "flow-u", "02:00:00:00:00:31", "policy:web", "Computer"
LOADING = b"-LOADING Redis is loading the dataset in memory\r\n"


def fill(c):
    """One node with one flow, every key of both present."""
    f = "flowdb:flows:%s:" % UID
    c.set("settings:bw:up", "500")
    c.set("settings:bw:down", "900")
    c.sadd("flowdb:flows", UID)
    c.set(f + "macaddr", MAC)
    c.set(f + "policy", POLICY)
    c.hset(POLICY, mapping={"emit": "Web", "group": "g", "best:down_rate": 1, "best:up_rate": 2,
                            "good:down_rate": 3, "good:up_rate": 4})
    c.rpush(f + "connections", "tcp,10.0.0.2,999,10.0.0.1,80")
    c.hset(f + "stat:up", mapping={"bytes": 10, "rate_bps": 11})
    c.hset(f + "stat:down", mapping={"bytes": 20, "rate_bps": 21})
    c.set(f + "policy:active:up", "best")
    c.set(f + "policy:active:down", "good")
    n = "nodedb:mac:%s:" % MAC
    c.sadd("nodedb:nodeset", MAC)
    c.sadd(n + "ipaddr", "10.0.0.2")
    c.set("nodedb:ip:10.0.0.2:mac", MAC)
    c.set(n + "type", TYPE)
    c.set("nodedb:type:%s:priority" % TYPE, "7")
    for k, v in (("name", "pc"), ("rssi", "-40"), ("connected", "yes"), ("expiry", "0"), ("uidata", "{}")):
        c.set(n + k, v)
    c.sadd("flowdb:nodes:" + MAC, UID)


FLOW_KEYS = ["flowdb:flows:%s:%s" % (UID, k) for k in
             ("macaddr", "policy", "connections", "stat:up", "stat:down", "policy:active:up",
              "policy:active:down")] + [POLICY, "settings:bw:up", "settings:bw:down"]
NODE_KEYS = ["nodedb:mac:%s:%s" % (MAC, k) for k in
             ("ipaddr", "type", "name", "rssi", "connected", "expiry", "uidata")] + [
    "nodedb:type:%s:priority" % TYPE, "flowdb:nodes:" + MAC, "flowdb:flows:%s:stat:up" % UID,
    "flowdb:flows:%s:stat:down" % UID, "settings:bw:up", "settings:bw:down"]
RATE_KEYS = ["nodedb:nodeset", "flowdb:nodes:" + MAC] + ["flowdb:flows:%s:%s" % (UID, k) for k in
                                                          ("macaddr", "stat:up", "stat:down")]
CASES = ([("/api/flows?uid=" + UID, k) for k in FLOW_KEYS] +
         [("/api/flows", k) for k in FLOW_KEYS + ["flowdb:flows"]] +
         [("/api/flows?mac=" + MAC, k) for k in FLOW_KEYS + ["flowdb:nodes:" + MAC]] +
         [("/api/nodes?mac=" + MAC, k) for k in NODE_KEYS] +
         [("/api/nodes", k) for k in NODE_KEYS + ["nodedb:nodeset"]] +
         [("/api/rates", k) for k in RATE_KEYS])


@pytest.fixture(scope="module")
def behind(tmp_path_factory):
    """A store with `fill`, behind an AnswerProxy."""
    d = str(tmp_path_factory.mktemp("read-errors"))
    srv = RedisServer(os.path.join(d, "store")).start()
    fill(srv.client())
    proxy = AnswerProxy(srv.sock, os.path.join(d, "proxy.sock"))
    yield proxy
    proxy.close()
    srv.stop(signal.SIGKILL)


@pytest.fixture
def behind_daemon(behind, start_daemon):
    d = start_daemon(redis_sock=behind.path)
    yield behind, d
    behind.answer = naming("", None)


@pytest.mark.parametrize("path,key", CASES, ids=["%s %s" % c for c in CASES])
def test_error_at_any_read_fails_the_listing(behind_daemon, path, key):
    proxy, d = behind_daemon
    proxy.answer = lambda args: None
    whole = d.request("GET", path)
    assert whole.status == 200 and whole.stdout.startswith(JSON_HEADER), whole
    proxy.commands = []
    proxy.answer = naming(key, LOADING)
    r = d.request("GET", path)
    named = any(key.encode() in args[1:] for args in proxy.commands)
    # Every key is named by a read of its own, but for a node's flows' byte counts and rates, which
    # come with the node's flow set (one SORT that gets them through a pattern).
    by_pattern = path.startswith(("/api/nodes", "/api/rates")) and key.startswith("flowdb:flows:")
    assert named != by_pattern, "%s for %s: named %s" % (key, path, named)
    if named:
        assert r.stdout == PAGE_500_REDIS, r
    else:
        assert r.stdout == whole.stdout or r.status == 200, r
    assert d.alive()


@pytest.mark.parametrize("kind", ["nginx", "lighttpd"])
def test_error_at_a_flow_read_is_a_500_through_the_web_server(behind, start_daemon, tmpdir_path, kind):
    if not shutil.which(kind) or not shutil.which("curl"):
        pytest.skip("needs %s and curl" % kind)
    d = start_daemon(redis_sock=behind.path)
    web = WebServer(kind, os.path.join(tmpdir_path, "%s-%d" % (kind, d.port)), d.port).start()
    try:
        url = "http://127.0.0.1:%d%s/api/flows?uid=%s" % (web.port, PREFIX, UID)
        for key in ("flowdb:flows:%s:stat:down" % UID, "flowdb:flows:%s:policy:active:up" % UID,
                    "settings:bw:down"):
            behind.answer = naming(key, LOADING)
            p = subprocess.run(["curl", "-sS", "--max-time", "20", "-w", "\n%{http_code}", url],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            assert p.returncode == 0, (key, p.stderr)
            body, _, status = p.stdout.rpartition(b"\n")
            assert status == b"500", (key, p.stdout)
            assert body.endswith(b"<p>Redis error</p></body></html>\r\n"), (key, body)
    finally:
        behind.answer = naming("", None)
        web.stop()
        d.stop()
