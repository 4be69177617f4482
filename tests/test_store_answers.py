"""Store answers a careful attacker or a careless store might give, through a proxy in front of a real store.

Lengths and counts that a 32-bit size type cannot hold, an error inside a merged read (MGET, HMGET) or a
merged read's answer of the wrong shape: each fails the request as the single read would (the 500 page
"Redis error" before the first byte, a listing broken off after it), and the daemon serves on.
The read-only SORT is asked about again when the store's answer was an error other than "unknown command".
"""
import os
import signal
import sys

import pytest

from answer_proxy import AnswerProxy, CLOSE
from conftest import ROOT, RedisServer
from replies import JSON_HEADER, PAGE_500_REDIS, normalized
from resp_wire import bulk
from test_read_errors import MAC, POLICY, UID, fill

sys.path.insert(0, os.path.join(ROOT, "bench"))
import gen_store  # noqa: E402

ERROR = b"-ERR x\r\n"


@pytest.fixture
def behind(tmp_path_factory):
    """(store, proxy): a store with `fill` and a zone and a policy tag, behind an AnswerProxy."""
    d = str(tmp_path_factory.mktemp("answers"))
    srv = RedisServer(os.path.join(d, "store")).start()
    c = srv.client()
    fill(c)
    c.set("settings:max_zone_id", "1")
    c.hset("settings:zone:1", mapping={"name": b"zone".hex(), "bw:up": 1, "bw:down": 2, "weight:up": 3,
                                       "weight:down": 4})
    c.hset("policydb:tags", "t", POLICY)
    c.hset(POLICY, "type", "app")
    proxy = AnswerProxy(srv.sock, os.path.join(d, "proxy.sock"))
    yield c, proxy
    proxy.close()
    srv.stop(signal.SIGKILL)


def nth(name, answer, n=1, key=None):
    """An `answer` for the proxy: the n-th command named `name` (with `key` among its arguments) of each
    request gets answer(args), every other command the store's own answer."""
    seen = [0]

    def pick(args):
        if args[0].upper() != name or (key is not None and key.encode() not in args[1:]):
            return None
        seen[0] += 1
        return answer(args) if seen[0] == n else None
    pick.reset = lambda: seen.__setitem__(0, 0)
    return pick


# ---- lengths and counts beyond a 32-bit size type ----

# The three that ended the 32-bit daemon, then counts and lengths around 2^31, 2^32 and the size type's
# top over the alignment (8) on 32 and 64 bits. A text length the store may really have ((2^32-1)/8) waits
# for the text that does not come: a 500 after the store's timeout.
HOSTILE = [b"*1073741823\r\n", b"*1\r\n$4294967294\r\nab\r\n", b"$4294967295\r\nab\r\n"]
BIG = [2**31 - 1, 2**31, 2**32 - 2, 2**32 - 1, 2**32, 2**32 + 1, (2**32 - 1) // 8, (2**32 - 1) // 4,
       (2**64 - 1) // 8, 2**63 - 1, 2**64 - 1, 2**64]
LENGTHS = HOSTILE + [shape % n for n in BIG for shape in (b"*%d\r\n", b"*1\r\n$%d\r\nab\r\n", b"$%d\r\nab\r\n")]


@pytest.mark.parametrize("path,name", [("/api/nodes", b"MGET"), ("/api/flows", b"MGET"),
                                       ("/api/bw_config", b"GET")], ids=["nodes", "flows", "single-read"])
def test_lengths_beyond_the_size_type_fail_the_request(behind, start_daemon, path, name):
    """The listings' first MGET (answers built in the arena), and a single read (answers the client library
    builds): each of these answers is a lost store, a 500, and the daemon serves the next request."""
    _, proxy = behind
    d = start_daemon(redis_sock=proxy.path, args=["--redis-timeout", "1500"])
    whole = d.request("GET", path)
    assert whole.status == 200 and whole.stdout.startswith(JSON_HEADER), whole
    want = normalized(whole.stdout)
    proxy.answer = nth(name, lambda args: CLOSE)
    lost = d.request("GET", path)
    assert lost.status == 500, lost
    for wire in LENGTHS:
        proxy.answer = nth(name, lambda args, wire=wire: wire)
        r = d.request("GET", path, timeout=30)
        assert r.stdout == lost.stdout, (wire, r)
        assert d.alive(), wire
        proxy.answer = lambda args: None
        assert normalized(d.request("GET", path).stdout) == want, wire
    if path != "/api/bw_config":
        assert lost.stdout == PAGE_500_REDIS


# ---- errors and shapes inside merged reads ----

def answer_of(store, args, change):
    """The store's own answer to the merged read `args`, as a list of values, changed by `change`."""
    values = store.execute_command(*[a.decode() if i == 0 else a for i, a in enumerate(args)])
    return change([b"$-1\r\n" if v is None else bulk(v) for v in values])


def element_error(k):
    def change(elements):
        elements[k] = ERROR
        return b"*%d\r\n" % len(elements) + b"".join(elements)
    return change


SHAPES = {
    "integer": lambda elements: b":5\r\n",
    "status": lambda elements: b"+OK\r\n",
    "text": lambda elements: b"$2\r\nab\r\n",
    "one short": lambda elements: b"*%d\r\n" % (len(elements) - 1) + b"".join(elements[:-1]),
    "one more": lambda elements: b"*%d\r\n" % (len(elements) + 1) + b"".join(elements) + b"$1\r\nx\r\n",
}

# resource, merged read (name, a key among its arguments), the element to make an error, the single read
# it stands for (the log line's format)
MERGED = [
    ("/api/policies", b"HMGET", POLICY, 1, "HGET %s type"),
    ("/api/nodes", b"MGET", None, 0, "GET nodedb:mac:%s:type"),
    ("/api/nodes?mac=" + MAC, b"MGET", None, 2, "GET nodedb:mac:%s:rssi"),
    ("/api/flows", b"MGET", None, 0, "GET flowdb:flows:%s:macaddr"),
    ("/api/flows", b"HMGET", POLICY, 2, "HGET %s best:down_rate"),
    ("/api/flows?uid=" + UID, b"HMGET", "flowdb:flows:%s:stat:up" % UID, 1, "HGET flowdb:flows:%s:stat:up rate_bps"),
    ("/api/zones", b"HMGET", "settings:zone:1", 0, "HGET settings:zone:%d %s"),
]
CASES = [(m, "error element") for m in MERGED] + [(m, s) for m in MERGED for s in SHAPES]


@pytest.mark.parametrize("merged,how", CASES, ids=["%s %s %s" % (m[0], m[1].decode(), h) for m, h in CASES])
def test_error_or_wrong_shape_in_a_merged_read_fails_the_request(behind, start_daemon, merged, how):
    store, proxy = behind
    path, name, key, k, single = merged
    d = start_daemon(redis_sock=proxy.path)
    whole = d.request("GET", path)
    assert whole.status == 200 and whole.stdout.startswith(JSON_HEADER), whole
    assert not whole.body.endswith((b"{}", b"[]}")), whole
    change = element_error(k) if how == "error element" else SHAPES[how]
    proxy.answer = nth(name, lambda args: answer_of(store, args, change), key=key)
    r = d.request("GET", path)
    assert r.stdout == PAGE_500_REDIS, r
    if how == "error element":
        assert "%s returned error: ERR x\n" % single in d.log(), d.log()
    else:
        assert "returned an answer of the wrong shape" in d.log(), d.log()
    proxy.answer = lambda args: None
    assert normalized(d.request("GET", path).stdout) == normalized(whole.stdout)
    assert d.alive()


@pytest.mark.parametrize("path,how", [("/api/nodes", "error element"), ("/api/flows", "error element"),
                                      ("/api/nodes", "integer"), ("/api/flows", "one short")])
def test_error_in_a_later_merged_read_cuts_the_listing(tmpdir_path, start_daemon, path, how):
    """A listing whose first records went out: the merged read of its last batch fails, and the reply
    breaks off, never a well-formed shorter listing."""
    srv = RedisServer(os.path.join(tmpdir_path, "big")).start()
    try:
        store = srv.client()
        gen_store.generate(store, 1500, 800, seed=3)
        proxy = AnswerProxy(srv.sock, os.path.join(tmpdir_path, "big.sock"))
        d = start_daemon(redis_sock=proxy.path)
        whole = d.request("GET", path, timeout=60)
        assert whole.status == 200, whole
        mgets = proxy.names().count(b"MGET")
        assert mgets > 3 and len(whole.body) > 100000
        change = element_error(0) if how == "error element" else SHAPES[how]
        proxy.answer = nth(b"MGET", lambda args: answer_of(store, args, change), n=mgets)
        with pytest.raises(ConnectionError):
            d.request("GET", path, timeout=60)
        assert "returned error: ERR x" in d.log() or "wrong shape" in d.log()
        proxy.answer = lambda args: None
        assert d.request("GET", path, timeout=60).status == 200
        assert d.alive()
        proxy.close()
    finally:
        srv.stop(signal.SIGKILL)


# ---- the read-only SORT asked about again ----

def test_read_only_sort_is_asked_again_after_a_refused_login(tmpdir_path, start_daemon):
    """The daemon connects while the store refuses logins (its question about SORT_RO gets NOAUTH); once
    logins work again and the store is full, plain SORT is refused, and the flow listing still answers."""
    srv = RedisServer(os.path.join(tmpdir_path, "auth")).start()
    try:
        c = srv.client()
        fill(c)
        c.config_set("requirepass", "secret")
        d = start_daemon(redis_sock=srv.sock)
        assert d.request("GET", "/api/flows").stdout == PAGE_500_REDIS
        c.auth("secret")
        c.config_set("requirepass", "")
        c.config_set("maxmemory-policy", "noeviction")
        c.config_set("maxmemory", "1")
        # the store is full: plain SORT is refused
        with pytest.raises(Exception, match="OOM"):
            c.sort("flowdb:flows", alpha=True)
        for _ in range(2):
            r = d.request("GET", "/api/flows")
            assert r.status == 200 and r.stdout.startswith(JSON_HEADER), r
            assert UID.encode() in r.body
        c.config_set("maxmemory", "0")
    finally:
        srv.stop(signal.SIGKILL)
