"""The policies resource end to end: one object per policy that the tag table names."""
import pytest

from replies import JSON_HEADER, page_500, pairs

PAGE_500_TAGS = page_500(b"Failed to get tag list.")


def logged(daemon, line):
    """`line` was written as a whole log line, without a prefix."""
    return ("\n" + daemon.log()).count("\n" + line) > 0


def test_policies_document(counted, store):
    proxy, d = counted
    store.hset("policydb:tags", mapping={"t1": "pol:video", "t2": "pol:web", "t3": "pol:video"})
    store.hset("pol:video", mapping={"emit": "Video", "group": "g", "type": "app"})
    store.hset("pol:web", mapping={"type": "7", "emit": "5"})
    proxy.take()
    r = d.request("GET", "/api/policies")
    assert r.stdout == JSON_HEADER + b'{"pol:video":{"emit":"Video","type":"app"},"pol:web":{"emit":"5","type":"7"}}'
    # the tag table, then each policy that a tag names, once, with one command for its fields
    assert proxy.take().within(3, 2)


def test_large_tag_table_costs_a_round_trip_per_batch(counted, store):
    """150 tags that name 100 policies: each policy read once, a round trip per batch of 64 tags."""
    proxy, d = counted
    pipe = store.pipeline(transaction=False)
    pipe.hset("policydb:tags", mapping={"t%03d" % i: "pol:%03d" % (i % 100) for i in range(150)})
    for i in range(100):
        pipe.hset("pol:%03d" % i, mapping={"emit": "e%d" % i, "type": "t"})
    pipe.execute()
    proxy.take()
    r = d.request("GET", "/api/policies")
    cost = proxy.take()
    assert sorted(pairs(r)) == [("pol:%03d" % i, [("emit", "e%d" % i), ("type", "t")]) for i in range(100)]
    assert cost.within(1 + 100, 1 + 3), cost


def test_policy_name_is_one_argument(counted, store):
    proxy, d = counted
    name = 'p o%s*\r\n"q\'\\'
    store.hset("policydb:tags", "t", name)
    store.hset(name, mapping={"emit": "e %d", "type": "t"})
    store.hset("p", mapping={"emit": "wrong", "type": "wrong"})
    proxy.take()
    r = d.request("GET", "/api/policies")
    assert pairs(r) == [(name, [("emit", "e %d"), ("type", "t")])]
    cost = proxy.take()
    # the name is one whole argument of the one command that reads the policy
    assert cost.arguments(name.encode()) == [name.encode()] and cost.within(2, 2), cost


def setup_none(store):
    pass


def setup_tags_string(store):
    store.set("policydb:tags", "pol:a")
    store.hset("pol:a", mapping={"emit": "e", "type": "t"})


def setup_tags_list(store):
    store.rpush("policydb:tags", "t", "pol:a")
    store.hset("pol:a", mapping={"emit": "e", "type": "t"})


def policy(fields, name="pol:a"):
    def setup(store):
        store.hset("policydb:tags", "tag", name)
        if fields:
            store.hset(name, mapping=fields)
    return setup


@pytest.mark.parametrize("setup,expected,messages", [
    (setup_none, [], []),
    (setup_tags_string, [], []),
    (setup_tags_list, [], []),
    (policy({"emit": "e"}), [], ["Failed to get data for emit/type: 0/-4.\n"]),
    (policy({"type": "t"}), [], ["Failed to get data for emit/type: -4/0.\n"]),
    (policy(None), [], ["Failed to get data for emit/type: -4/-4.\n"]),
    (policy({"emit": b"\xff", "type": "t"}), [("pol:a", [("type", "t")])], ["Failed to alloc emit object.\n"]),
    (policy({"emit": "e", "type": b"\xc3"}), [("pol:a", [("emit", "e")])], ["Failed to alloc type object.\n"]),
    (policy({"emit": b"\xff", "type": b"\xff"}), [("pol:a", [])],
     ["Failed to alloc emit object.\n", "Failed to alloc type object.\n"]),
    (policy({"emit": "e", "type": "t"}, name=b"pol:\xff"), [], ["Failed to set policy object on json.\n"]),
    (policy({"emit": "", "type": "\u00e9"}), [("pol:a", [("emit", ""), ("type", "\u00e9")])], []),
    (policy({"emit": "5", "type": "0"}), [("pol:a", [("emit", "5"), ("type", "0")])], []),
])
def test_policy_edge_cases(daemon, store, setup, expected, messages):
    setup(store)
    r = daemon.request("GET", "/api/policies")
    assert pairs(r) == expected
    for m in messages:
        assert logged(daemon, m), daemon.log()


def test_unreadable_policies_leave_the_others(daemon, store):
    store.hset("policydb:tags", mapping={"a": "pol:gone", "b": b"pol:\xff", "c": "pol:ok"})
    store.hset(b"pol:\xff", mapping={"emit": "e", "type": "t"})
    store.hset("pol:ok", mapping={"emit": "ok", "type": "fine"})
    r = daemon.request("GET", "/api/policies")
    assert r.body == b'{"pol:ok":{"emit":"ok","type":"fine"}}'


def test_store_down(start_daemon, lost_store):
    seed = lost_store.client()
    seed.hset("policydb:tags", "t", "pol:a")
    seed.hset("pol:a", mapping={"emit": "e", "type": "t"})
    seed.close()
    d = start_daemon(redis_sock=lost_store.sock)
    assert d.request("GET", "/api/policies").body == b'{"pol:a":{"emit":"e","type":"t"}}'
    lost_store.stop()
    assert d.request("GET", "/api/policies").stdout == PAGE_500_TAGS
    assert d.request("GET", "/api/policies").stdout == PAGE_500_TAGS
    assert d.alive()
