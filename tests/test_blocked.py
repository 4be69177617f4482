"""The blocked resource end to end: blocked nodes and the flows and rules key families."""
import pytest

from replies import JSON_HEADER, PAGE_500_REDIS, pairs

EMPTY = b'{"blocked-nodes":[],"blocked-flows":[],"block-rules":[]}'


def test_blocked_document(path_daemon, store_path, store, monitor):
    store.sadd("flowdb:blocked:nodes", "b", "a", "10", "9")
    store.rpush("flowdb:blocked:flows:abc", "y", "x")
    store.zadd("flowdb:blocked:rules:r:1:2", {"m2": 1, "m1": 2})
    store.set("flowdb:blocked:flowsX", "not in the family")
    monitor.commands()
    r = path_daemon.request("GET", "/api/blocked")
    assert r.stdout == JSON_HEADER + (b'{"blocked-nodes":["10","9","a","b"],"blocked-flows":[{"abc":["x","y"]}],'
                                      b'"block-rules":[{"r:1:2":["m1","m2"]}]}')
    nodes, flows, rules = ([b"SORT_RO", b"flowdb:blocked:nodes", b"ALPHA"], [b"KEYS", b"flowdb:blocked:flows:*"],
                           [b"KEYS", b"flowdb:blocked:rules:*"])
    flows_abc, rules_r = ([b"SORT_RO", b"flowdb:blocked:flows:abc", b"ALPHA"],
                          [b"SORT_RO", b"flowdb:blocked:rules:r:1:2", b"ALPHA"])
    # the pipelined path asks for the three listings together, then for each family's keys
    assert monitor.commands() == ([nodes, flows, flows_abc, rules, rules_r] if store_path == "reference" else
                                  [nodes, flows, rules, flows_abc, rules_r])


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


def test_keys_are_listed_as_the_store_answers_them(daemon, store, monitor):
    for i in range(6):
        store.rpush("flowdb:blocked:flows:f%d" % i, "m%d" % i)
    monitor.commands()
    flows = dict(pairs(daemon.request("GET", "/api/blocked")))["blocked-flows"]
    sorts = [c[1].decode()[len("flowdb:blocked:flows:"):] for c in monitor.commands()
             if c[0] == b"SORT_RO" and c[1].startswith(b"flowdb:blocked:flows:")]
    assert sorted(sorts) == ["f%d" % i for i in range(6)]
    assert flows == [[(s, ["m" + s[1:]])] for s in sorts]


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
