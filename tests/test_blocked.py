"""The blocked resource end to end: blocked nodes and the flows and rules key families."""
import os

import pytest

from replies import JSON_HEADER, PAGE_500_REDIS, pairs
from scan_proxy import ScanProxy

EMPTY = b'{"blocked-nodes":[],"blocked-flows":[],"block-rules":[]}'


def blocked_cost(cost, keys):
    """The most /api/blocked may cost when its families hold `keys` keys (fewer than a thousand each), as
    (commands, round trips): the walk's steps (each SCAN a round trip, its cursor the answer of the one
    before), the blocked nodes, and each family key's own listing, one command each, a family's keys
    listed together."""
    scans = cost.names().count(b"SCAN")
    return scans + 1 + keys, scans + 1 + 2


def test_blocked_document(counted, store):
    proxy, d = counted
    store.sadd("flowdb:blocked:nodes", "b", "a", "10", "9")
    store.rpush("flowdb:blocked:flows:abc", "y", "x")
    store.zadd("flowdb:blocked:rules:r:1:2", {"m2": 1, "m1": 2})
    store.set("flowdb:blocked:flowsX", "not in the family")
    proxy.take()
    r = d.request("GET", "/api/blocked")
    assert r.stdout == JSON_HEADER + (b'{"blocked-nodes":["10","9","a","b"],"blocked-flows":[{"abc":["x","y"]}],'
                                      b'"block-rules":[{"r:1:2":["m1","m2"]}]}')
    cost = proxy.take()
    # one walk finds both families' keys (this small store in one step)
    assert cost.names().count(b"SCAN") == 1 and b"KEYS" not in cost.names()
    assert cost.within(*blocked_cost(cost, 2)), cost


def test_many_family_keys_cost_a_round_trip_per_family(counted, store):
    proxy, d = counted
    pipe = store.pipeline(transaction=False)
    for i in range(60):
        pipe.rpush("flowdb:blocked:flows:f%02d" % i, "m%d" % i)
        pipe.sadd("flowdb:blocked:rules:r%02d" % i, "n%d" % i)
    pipe.execute()
    proxy.take()
    r = d.request("GET", "/api/blocked")
    assert pairs(r) == [("blocked-nodes", []),
                        ("blocked-flows", [[("f%02d" % i, ["m%d" % i])] for i in range(60)]),
                        ("block-rules", [[("r%02d" % i, ["n%d" % i])] for i in range(60)])]
    cost = proxy.take()
    assert cost.within(*blocked_cost(cost, 120)), cost


@pytest.mark.parametrize("fill", [
    lambda s, k, m: s.rpush(k, *m),
    lambda s, k, m: s.sadd(k, *m),
    lambda s, k, m: s.zadd(k, {v: -i for i, v in enumerate(m)}),
], ids=["list", "set", "zset"])
def test_any_collection_type_lists_sorted(daemon, store, fill):
    fill(store, "flowdb:blocked:nodes", ["c", "a", "b"])
    fill(store, "flowdb:blocked:rules:r", ["2", "10", "1"])
    assert pairs(daemon.request("GET", "/api/blocked")) == [
        ("blocked-nodes", ["a", "b", "c"]), ("blocked-flows", []), ("block-rules", [[("r", ["1", "10", "2"])]])]


def test_keys_are_listed_in_byte_order_of_their_names(daemon, store):
    names = ["f9", "f10", "F", "f", "f\u00e9", "f ", "g"]
    for n in names:
        store.rpush("flowdb:blocked:flows:" + n, "m" + n)
    flows = dict(pairs(daemon.request("GET", "/api/blocked")))["blocked-flows"]
    ordered = sorted(names, key=lambda n: n.encode())
    assert flows == [[(n, ["m" + n])] for n in ordered]


def test_the_walk_finds_the_keys_that_keys_finds(daemon, store, monitor):
    """Among many unrelated keys (and a few that only look alike), in steps."""
    pipe = store.pipeline(transaction=False)
    for i in range(5000):
        pipe.set("other:%d" % i, "x")
        if i % 50 == 0:
            pipe.sadd("flowdb:blocked:flows:f%d" % i, "a%d" % i)
            pipe.zadd("flowdb:blocked:rules:r%d" % i, {"b%d" % i: 1})
            pipe.set("flowdb:blocked:flowsX%d" % i, "not in the family")
            pipe.set("xflowdb:blocked:rules:%d" % i, "nor this")
    pipe.execute()
    want = {fam: sorted(k.decode()[len(prefix):] for k in store.keys(prefix + "*"))
            for fam, prefix in (("blocked-flows", "flowdb:blocked:flows:"), ("block-rules", "flowdb:blocked:rules:"))}
    monitor.commands()
    doc = dict(pairs(daemon.request("GET", "/api/blocked")))
    for fam, names in want.items():
        assert [list(dict(e).keys())[0] for e in doc[fam]] == sorted(names, key=str.encode)
    scans = [c for c in monitor.commands() if c[0] == b"SCAN"]
    assert len(scans) > 2 and scans[-1][1] != b"0" and not any(c[0] == b"KEYS" for c in monitor.commands())


@pytest.fixture
def scan_proxy(redis_server, tmpdir_path):
    p = ScanProxy(redis_server.sock, os.path.join(tmpdir_path, "scan.sock"))
    yield p
    p.close()


def test_a_key_met_twice_is_listed_once(start_daemon, store, scan_proxy):
    store.sadd("flowdb:blocked:flows:a", "1")
    store.sadd("flowdb:blocked:flows:b", "2")
    store.sadd("flowdb:blocked:rules:r", "3")
    scan_proxy.steps = [[b"flowdb:blocked:flows:b", b"flowdb:blocked:flows:a"], [],
                        [b"flowdb:blocked:rules:r", b"flowdb:blocked:flows:b", b"flowdb:blocked:nodes"],
                        [b"flowdb:blocked:rules:r"]]
    d = start_daemon(redis_sock=scan_proxy.path)
    assert d.request("GET", "/api/blocked").body == (
        b'{"blocked-nodes":[],"blocked-flows":[{"a":["1"]},{"b":["2"]}],"block-rules":[{"r":["3"]}]}')
    assert scan_proxy.scans == [0, 1, 2, 3]


@pytest.mark.parametrize("how", ["error", "close", "malformed"])
def test_a_store_failure_during_the_walk_fails_the_reply(start_daemon, store, scan_proxy, how):
    store.sadd("flowdb:blocked:flows:a", "1")
    scan_proxy.steps = [[b"flowdb:blocked:flows:a"], [], []]
    scan_proxy.fail_at = (2, how)
    d = start_daemon(redis_sock=scan_proxy.path)
    assert d.request("GET", "/api/blocked").stdout == PAGE_500_REDIS
    # the keys found before the failure are no partial answer either
    assert scan_proxy.scans == [0, 1, 2]
    scan_proxy.fail_at = None
    scan_proxy.scans = []
    assert d.request("GET", "/api/blocked").body == (
        b'{"blocked-nodes":[],"blocked-flows":[{"a":["1"]}],"block-rules":[]}')
    assert d.alive()


@pytest.mark.parametrize("key,fill,member", [
    ("flowdb:blocked:flows:s", lambda s, k: s.set(k, "text"), "s"),
    ("flowdb:blocked:rules:h", lambda s, k: s.hset(k, "f", "v"), "h"),
])
def test_key_of_wrong_type_lists_nothing(daemon, store, key, fill, member):
    """The store's WRONGTYPE answer reads as a missing key, never as a blocked item."""
    fill(store, key)
    doc = dict(pairs(daemon.request("GET", "/api/blocked")))
    family = "blocked-flows" if ":flows:" in key else "block-rules"
    assert doc[family] == [[(member, [])]]


def test_nodes_key_of_wrong_type(daemon, store):
    store.set("flowdb:blocked:nodes", "x")
    assert dict(pairs(daemon.request("GET", "/api/blocked")))["blocked-nodes"] == []


@pytest.mark.parametrize("setup,expected", [
    (lambda s: None, []),
    (lambda s: s.sadd("flowdb:blocked:nodes", b"\xff", "ok"), [("blocked-nodes", ["ok"])]),
    (lambda s: s.sadd(b"flowdb:blocked:flows:\xc3", "m"), [("blocked-flows", [[]])]),
    (lambda s: s.sadd("flowdb:blocked:rules:r", b"bad\xff", "good"), [("block-rules", [[("r", ["good"])]])]),
    (lambda s: s.sadd("flowdb:blocked:flows:", "m"), [("blocked-flows", [[("", ["m"])]])]),
    (lambda s: s.sadd("flowdb:blocked:flows:flowdb:blocked:flows:x", "m"),
     [("blocked-flows", [[("flowdb:blocked:flows:x", ["m"])]])]),
])
def test_edge_cases(daemon, store, setup, expected):
    setup(store)
    doc = dict([("blocked-nodes", []), ("blocked-flows", []), ("block-rules", [])] + expected)
    assert pairs(daemon.request("GET", "/api/blocked")) == list(doc.items())


def test_suffix_is_one_argument(daemon, store, monitor):
    suffix = 'a b %s *\r\n"q\'\\'
    store.rpush("flowdb:blocked:flows:" + suffix, "m")
    store.rpush("flowdb:blocked:flows:a", "wrong")
    store.rpush("flowdb:blocked:rules:" + suffix, "% *")
    monitor.commands()
    doc = dict(pairs(daemon.request("GET", "/api/blocked")))
    assert sorted(doc["blocked-flows"]) == sorted([[(suffix, ["m"])], [("a", ["wrong"])]])
    assert doc["block-rules"] == [[(suffix, ["% *"])]]
    sent = monitor.commands()
    assert [b"SORT_RO", b"flowdb:blocked:flows:" + suffix.encode(), b"ALPHA"] in sent
    assert [b"SORT_RO", b"flowdb:blocked:rules:" + suffix.encode(), b"ALPHA"] in sent


def test_store_down(start_daemon, lost_store):
    seed = lost_store.client()
    seed.sadd("flowdb:blocked:nodes", "n")
    seed.sadd("flowdb:blocked:flows:f", "m")
    seed.close()
    d = start_daemon(redis_sock=lost_store.sock)
    assert d.request("GET", "/api/blocked").body == (
        b'{"blocked-nodes":["n"],"blocked-flows":[{"f":["m"]}],"block-rules":[]}')
    lost_store.stop()
    # unanswered listings are no empty ones
    assert d.request("GET", "/api/blocked").stdout == PAGE_500_REDIS
    assert d.alive()


def test_empty_store(daemon):
    assert daemon.request("GET", "/api/blocked").stdout == JSON_HEADER + EMPTY
