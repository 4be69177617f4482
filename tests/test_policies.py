"""The policies resource end to end: one object per policy that the tag table names."""
import pytest

from replies import JSON_HEADER, page_500, pairs

PAGE_500_TAGS = page_500(b"Failed to get tag list.")


def logged(daemon, line):
    """`line` was written as a whole log line, without a prefix."""
    return ("\n" + daemon.log()).count("\n" + line) > 0


def test_policies_document(path_daemon, store_path, store, monitor):
    store.hset("policydb:tags", mapping={"t1": "pol:video", "t2": "pol:web", "t3": "pol:video"})
    store.hset("pol:video", mapping={"emit": "Video", "group": "g", "type": "app"})
    store.hset("pol:web", mapping={"type": "7", "emit": "5"})
    monitor.commands()
    r = path_daemon.request("GET", "/api/policies")
    assert r.stdout == JSON_HEADER + b'{"pol:video":{"emit":"Video","type":"app"},"pol:web":{"emit":"5","type":"7"}}'
    # a policy that several tags name is read once; the pipelined path reads both fields with one HMGET
    if store_path == "reference":
        reads = [[b"HGET", p, f] for p in (b"pol:video", b"pol:web") for f in (b"emit", b"type")]
    else:
        reads = [[b"HMGET", p, b"emit", b"type"] for p in (b"pol:video", b"pol:web")]
    assert monitor.commands() == [[b"HGETALL", b"policydb:tags"]] + reads


def test_policy_name_is_one_argument(path_daemon, store_path, store, monitor):
    name = 'p o%s*\r\n"q\'\\'
    store.hset("policydb:tags", "t", name)
    store.hset(name, mapping={"emit": "e %d", "type": "t"})
    store.hset("p", mapping={"emit": "wrong", "type": "wrong"})
    monitor.commands()
    r = path_daemon.request("GET", "/api/policies")
    assert pairs(r) == [(name, [("emit", "e %d"), ("type", "t")])]
    read = [b"HGET", name.encode(), b"emit"] if store_path == "reference" else [b"HMGET", name.encode(), b"emit", b"type"]
    assert read in monitor.commands()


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
