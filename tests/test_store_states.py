"""The store in the states that refuse or hold commands: read-only replica, full (maxmemory), still loading,
busy with a script, stopped (SIGSTOP), stalled mid-reply, and lost in the middle of a streamed listing
(through nginx and lighttpd).

A failure of the store is a failure of the reply: the 500 page with "Redis error", never an empty or
shorter listing, never an error text taken as data, and no write acknowledged that was not stored (every
key is compared before and after). Reads that the store refuses only because it counts them as writes
(SORT) still work where it offers SORT_RO. A wait for the store is bounded by --redis-timeout.
"""
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

import pytest

from answer_proxy import AnswerProxy
from conftest import PREFIX, ROOT, RedisServer, free_port, load_sample, wait_for
from replies import JSON_HEADER, PAGE_500_REDIS, normalized, page_500
from webserver import WebServer

sys.path.insert(0, os.path.join(ROOT, "bench"))
import gen_store  # noqa: E402

PAGE_500_TAGS = page_500(b"Failed to get tag list.")
MAC = "02:00:00:00:00:42"

READS = [
    ("GET", "/api/nodes", None),
    ("GET", "/api/nodes?mac=" + MAC, None),
    ("GET", "/api/flows", None),
    ("GET", "/api/zones", None),
    ("GET", "/api/zones?zoneid=1", None),
    ("GET", "/api/blocked", None),
    ("GET", "/api/policies", None),
    ("GET", "/api/bw_config", None),
]
WRITES = [
    ("PUT", "/api/zones", {"zones": [{"ZoneID": 1, "name": "changed", "bw:up": 7}, {"name": "new"}]}),
    ("DELETE", "/api/zones", {"zones": [{"ZoneID": 1}]}),
    ("PUT", "/api/nodes", {"Pipeline": {"uid": MAC}, "UI": {"changed": 1}}),
]


def snapshot(client):
    """Every key with its type and value."""
    return {k: client.dump(k) for k in client.keys("*")}


def ask(d, method, path, doc=None, timeout=20.0):
    if doc is None:
        return d.request(method, path, timeout=timeout)
    return d.request(method, path, json.dumps(doc).encode(), "application/json", timeout=timeout)


def fill(client):
    client.set("settings:max_zone_id", "4")
    client.hset("settings:zone:1", mapping={"name": "6f6e65", "bw:up": 1, "bw:down": 2, "weight:up": 3,
                                            "weight:down": 4})
    client.set("nodedb:mac:%s:uidata" % MAC, '{"kept":1}')
    client.sadd("nodedb:nodeset", MAC)


def filled_store(directory):
    """A private store over the sample data and `fill`, with its client."""
    srv = RedisServer(directory).start()
    load_sample(srv.sock)
    c = srv.client()
    fill(c)
    return srv, c


@pytest.fixture
def loaded(tmpdir_path, start_daemon):
    """(store, its client, daemon) over the sample data and a zone, the daemon with a short store timeout."""
    srv, c = filled_store(os.path.join(tmpdir_path, "states"))
    d = start_daemon(redis_sock=srv.sock, args=["--redis-timeout", "500"])
    yield srv, c, d
    srv.stop(signal.SIGKILL)


def replies_of(d, table):
    return [normalized(ask(d, m, p, b).stdout) for m, p, b in table]


def no_error_text(r):
    for word in (b"WRONGTYPE", b"OOM", b"READONLY", b"LOADING", b"BUSY"):
        assert word not in r.stdout, r


# ---- refusing writes: a read-only replica, a full store ----

def read_only_replica(c):
    c.replicaof("127.0.0.1", free_port())  # a master that is not there: the data stays, writes are refused


def full_store(c):
    c.config_set("maxmemory-policy", "noeviction")
    c.config_set("maxmemory", "1")


@pytest.mark.parametrize("refuse", [read_only_replica, full_store], ids=["replica", "maxmemory"])
def test_store_refusing_writes(loaded, refuse):
    srv, c, d = loaded
    before_replies = replies_of(d, READS)
    refuse(c)
    # reads still work, SORT included (SORT_RO), and show the same
    assert replies_of(d, READS) == before_replies
    before = snapshot(c)
    for method, path, doc in WRITES:
        r = ask(d, method, path, doc)
        if refuse is full_store and method == "DELETE":
            continue  # a full store still deletes (no memory needed): acknowledged and done
        assert r.stdout == PAGE_500_REDIS, (method, path, r)
        assert snapshot(c) == before, (method, path)
    assert d.alive()


# ---- answering with errors: loading, busy with a script ----

class Proxy:
    """A unix-socket relay in front of the store. mode "pass" relays; "error" answers every command with
    `error` (its own protocol line); "stall" relays the store's bytes up to `limit` more, then holds the
    connection without a byte more; "cut" closes it there. Modes apply to connections made after the change
    and to the one under way."""

    def __init__(self, upstream, path):
        self.upstream, self.path = upstream, path
        self.mode, self.error, self.limit = "pass", b"", None
        self.down_bytes = 0  # the store's bytes relayed so far
        self.released = threading.Event()
        self.lsock = socket.socket(socket.AF_UNIX)
        self.lsock.bind(path)
        self.lsock.listen(8)
        self.conns = []
        threading.Thread(target=self._accept, daemon=True).start()

    def set(self, mode, error=b"", limit=None):
        self.mode, self.error, self.limit = mode, error, limit
        self.released.clear()

    def _accept(self):
        while True:
            try:
                cs, _ = self.lsock.accept()
            except OSError:
                return
            us = socket.socket(socket.AF_UNIX)
            us.connect(self.upstream)
            self.conns += [cs, us]
            threading.Thread(target=self._up, args=(cs, us), daemon=True).start()
            threading.Thread(target=self._down, args=(us, cs), daemon=True).start()

    @staticmethod
    def _commands(buf):
        """How many whole commands `buf` holds (the client library's multi-bulk form), and the rest."""
        n = 0
        while buf.startswith(b"*"):
            head, sep, rest = buf.partition(b"\r\n")
            if not sep:
                break
            args, ok = int(head[1:]), True
            for _ in range(args):
                h, sep, rest = rest.partition(b"\r\n")
                if not sep or len(rest) < int(h[1:]) + 2:
                    ok = False
                    break
                rest = rest[int(h[1:]) + 2:]
            if not ok:
                break
            n, buf = n + 1, rest
        return n, buf

    def _up(self, cs, us):
        pending = b""
        try:
            while True:
                data = cs.recv(65536)
                if not data:
                    break
                if self.mode == "error":
                    n, pending = self._commands(pending + data)
                    cs.sendall(self.error * n)
                else:
                    us.sendall(data)
        except OSError:
            pass

    def _down(self, us, cs):
        try:
            while True:
                data = us.recv(65536)
                if not data:
                    break
                self.down_bytes += len(data)
                if self.mode in ("stall", "cut") and self.limit is not None:
                    part, self.limit = data[:self.limit], max(0, self.limit - len(data))
                    cs.sendall(part)
                    if len(part) < len(data) or self.limit == 0:
                        if self.mode == "cut":
                            cs.close()
                            us.close()
                            return
                        self.released.wait()
                    continue
                cs.sendall(data)
        except OSError:
            pass

    def close(self):
        self.released.set()
        self.lsock.close()
        for s in self.conns:
            try:
                s.close()
            except OSError:
                pass


@pytest.fixture
def proxied(tmpdir_path, start_daemon):
    """(store client, proxy, daemon): the daemon reaches the store through a Proxy."""
    srv, c = filled_store(os.path.join(tmpdir_path, "behind"))
    proxy = Proxy(srv.sock, os.path.join(tmpdir_path, "proxy.sock"))
    d = start_daemon(redis_sock=proxy.path, args=["--redis-timeout", "500"])
    yield c, proxy, d
    proxy.close()
    srv.stop(signal.SIGKILL)


@pytest.mark.parametrize("error", [b"-LOADING Redis is loading the dataset in memory\r\n",
                                   b"-BUSY Redis is busy running a script.\r\n",
                                   b"-ERR something else\r\n"], ids=["loading", "busy", "other"])
def test_error_answers_fail_the_reply(proxied, error):
    c, proxy, d = proxied
    good = replies_of(d, READS)
    before = snapshot(c)
    proxy.set("error", error)
    for method, path, doc in READS + WRITES:
        r = ask(d, method, path, doc)
        expected = PAGE_500_TAGS if path == "/api/policies" else PAGE_500_REDIS
        assert r.stdout == expected, (method, path, r)
    assert snapshot(c) == before
    proxy.set("pass")
    assert replies_of(d, READS) == good


def test_busy_script(loaded):
    """A real store running a script answers BUSY; once it is killed, everything is answered as before."""
    srv, c, d = loaded
    good = replies_of(d, READS)
    before = snapshot(c)
    c.config_set("busy-reply-threshold", "100")
    runner = srv.client()

    def run_script():
        try:
            runner.eval("while true do end", 0)
        except Exception:
            pass  # killed

    t = threading.Thread(target=run_script, daemon=True)
    t.start()
    assert wait_for(lambda: b"BUSY" in subprocess.run(["redis-cli", "-s", srv.sock, "PING"],
                                                      stdout=subprocess.PIPE).stdout, 5)
    for method, path, doc in READS + WRITES:
        r = ask(d, method, path, doc)
        assert r.stdout == (PAGE_500_TAGS if path == "/api/policies" else PAGE_500_REDIS), (method, path, r)
    subprocess.run(["redis-cli", "-s", srv.sock, "SCRIPT", "KILL"], stdout=subprocess.DEVNULL, check=True)
    t.join(5)
    assert snapshot(c) == before
    assert replies_of(d, READS) == good


# ---- a key of another type reads as a missing one ----

def test_keys_of_another_type_are_never_data(loaded):
    srv, c, d = loaded
    mac = "02:00:00:00:00:77"
    c.sadd("nodedb:nodeset", mac)
    c.delete("policydb:tags", "flowdb:blocked:nodes")
    c.hset("nodedb:mac:%s:ipaddr" % mac, "x", "1")
    c.hset("nodedb:ip:10.9.9.9:mac", "x", "1")
    c.sadd("policydb:tags", "x")
    c.hset("flowdb:blocked:nodes", "x", "1")
    for method, path, _ in READS + [("GET", "/api/nodes?ip=10.9.9.9", None)]:
        r = ask(d, method, path)
        assert r.status == 200, (path, r)
        no_error_text(r)
    assert ask(d, "GET", "/api/nodes?ip=10.9.9.9").stdout == JSON_HEADER + b'{"nodes":[]}'
    # a tag naming a key that is no hash: no policy made of the error text
    c.delete("policydb:tags")
    c.hset("policydb:tags", "t", "policy:text")
    c.set("policy:text", "x")
    assert ask(d, "GET", "/api/policies").stdout == JSON_HEADER + b"{}"
    # the node set itself of another type: no node named after the error text
    c.delete("nodedb:nodeset")
    c.set("nodedb:nodeset", "x")
    assert ask(d, "GET", "/api/nodes").stdout == JSON_HEADER + b'{"nodes":[]}'


# ---- holding the reply: stopped, stalled mid-reply ----

def test_stopped_store_gives_500_within_the_timeout(loaded):
    srv, c, d = loaded
    good = replies_of(d, READS)
    srv.proc.send_signal(signal.SIGSTOP)
    try:
        for method, path, _ in [("GET", "/api/nodes", None), ("GET", "/api/zones", None)]:
            t = time.monotonic()
            r = ask(d, method, path, timeout=10)
            took = time.monotonic() - t
            assert r.stdout in (PAGE_500_REDIS,), r
            assert took < 0.5 + 1.5, took  # the timeout and a margin (a reconnect may wait as long again)
    finally:
        srv.proc.send_signal(signal.SIGCONT)
    assert replies_of(d, READS) == good
    assert d.alive()


def test_store_stalled_mid_reply(proxied):
    c, proxy, d = proxied
    good = replies_of(d, READS)
    proxy.set("stall", limit=3000)  # the listing's answers stop part way
    t = time.monotonic()
    r = ask(d, "GET", "/api/flows", timeout=10)
    took = time.monotonic() - t
    proxy.released.set()
    assert took < 0.5 + 1.5, took
    assert r.stdout == PAGE_500_REDIS, r
    proxy.set("pass")
    assert replies_of(d, READS) == good


# ---- lost during a streamed listing, through the web servers ----

@pytest.mark.parametrize("kind", ["nginx", "lighttpd"])
@pytest.mark.parametrize("path", ["/api/flows", "/api/nodes"])
def test_listing_cut_short_is_a_transfer_error(tmpdir_path, start_daemon, path, kind):
    if not shutil.which(kind) or not shutil.which("curl"):
        pytest.skip("needs %s and curl" % kind)
    srv = RedisServer(os.path.join(tmpdir_path, "big")).start()
    try:
        gen_store.generate(srv.client(), 3000, 1500, seed=3)
        proxy = Proxy(srv.sock, os.path.join(tmpdir_path, "cut.sock"))
        d = start_daemon(redis_sock=proxy.path)
        web = WebServer(kind, os.path.join(tmpdir_path, kind), d.port).start()
        try:
            url = "http://127.0.0.1:%d%s%s" % (web.port, PREFIX, path)
            start = proxy.down_bytes
            whole = subprocess.run(["curl", "-sS", "--max-time", "60", url], stdout=subprocess.PIPE, check=True)
            member = path.rsplit("/", 1)[1]
            count = len(json.loads(whole.stdout)[member])
            assert count > 1000
            # the store goes away half way through the listing's answers
            proxy.set("cut", limit=(proxy.down_bytes - start) // 2)
            p = subprocess.run(["curl", "-sS", "--max-time", "60", "-o", "/dev/null", "-w", "%{http_code}", url],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            # the client sees the reply break off, never a well-formed shorter listing
            assert p.returncode in (18, 56), (p.returncode, p.stderr)
            assert p.stdout == b"200"
            proxy.set("pass")
            again = subprocess.run(["curl", "-sS", "--max-time", "60", url], stdout=subprocess.PIPE, check=True)
            assert len(json.loads(again.stdout)[member]) == count
        finally:
            web.stop()
            proxy.close()
    finally:
        srv.stop(signal.SIGKILL)


# ---- the store's catalogue: asked once per connection ----

@pytest.mark.parametrize("info", [b"+OK\r\n", b"-LOADING Redis is loading the dataset in memory\r\n",
                                  b"*0\r\n", b"*2\r\n$-1\r\n$-1\r\n", b":1\r\n", b"-ERR unknown command\r\n",
                                  b"*1\r\n$-1\r\n", None], ids=["status", "loading", "empty", "two", "integer",
                                                                "unknown", "nil", "real"])
def test_command_info_is_asked_once_per_connection(tmpdir_path, start_daemon, info):
    srv, c = filled_store(os.path.join(tmpdir_path, "catalogue"))
    proxy = AnswerProxy(srv.sock, os.path.join(tmpdir_path, "catalogue.sock"),
                        lambda args: info if args[0].upper() == b"COMMAND" else None)
    # An error other than "unknown command" settles nothing: the question is asked again at each
    # request until an answer comes.
    open_question = info is not None and info.startswith(b"-") and b"unknown command" not in info
    try:
        d = start_daemon(redis_sock=proxy.path)
        good = [ask(d, m, p, b) for m, p, b in READS]
        assert all(r.status == 200 for r in good), good
        for _ in range(3):
            assert [ask(d, m, p, b).status for m, p, b in READS] == [200] * len(READS)
        # once for each connection: the daemon's, or the supervisor's check and each worker's own; and
        # while the question is open, once more at every request
        first = 1 if d.workers <= 1 else 1 + d.workers
        asked = first + 4 * len(READS) if open_question else first
        assert proxy.names().count(b"COMMAND") == asked, proxy.names()
        sorts = {n for n in proxy.names() if n.startswith(b"SORT")}
        assert sorts == ({b"SORT_RO"} if info is None else {b"SORT"}), sorts
        # a new connection (the store restarted its side) asks again, once
        c.client_kill_filter(_type="normal", skipme=True)
        for _ in range(3):
            ask(d, "GET", "/api/zones")
        if d.workers > 1:
            # each worker in turn: the first request that finds its connection gone fails, the next one
            # connects again
            for _ in range(2):
                d.request_each("GET", "/api/zones")
        if open_question and d.workers > 1:
            assert proxy.names().count(b"COMMAND") > asked, proxy.names()
        elif open_question:
            assert proxy.names().count(b"COMMAND") == asked + 3, proxy.names()
        else:
            assert proxy.names().count(b"COMMAND") == first + d.workers, proxy.names()
    finally:
        proxy.close()
        srv.stop(signal.SIGKILL)
