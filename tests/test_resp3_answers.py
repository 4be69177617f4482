"""An answer of a RESP3 type, which the daemon never asks for, is a wrong answer like any other.

The daemon speaks RESP2. A store (or anything in its place) that answers with a double, a boolean, a
map, a set, a push, a verbatim text, a big number or a null gets the request refused: the 500 page "Redis
error", nothing written, never a crash and never the value as data. hiredis 0.14's reader does not know
these types; 1.x's builds them unless the daemon's builders refuse: the same test runs against both
builds. A proxy in front of the store gives each type in place of one command's answer: at a listing's
own answer (alone and as one of its elements), at a pipelined read (alone and as an element), and at
the reads and writes of the two writes.
"""
import json
import os

import pytest

from answer_proxy import AnswerProxy
from replies import JSON_HEADER, PAGE_500_REDIS
from resp_wire import bulk

MAC, UID = "02:00:00:00:00:41", "flow-r3"

RESP3 = [
    ("double", b",3.25\r\n"),
    ("boolean", b"#t\r\n"),
    ("map", b"%1\r\n$1\r\nk\r\n$1\r\nv\r\n"),
    ("set", b"~2\r\n$1\r\na\r\n$1\r\nb\r\n"),
    ("push", b">2\r\n$7\r\nmessage\r\n$1\r\nx\r\n"),
    ("verbatim", b"=8\r\ntxt:abcd\r\n"),
    ("big number", b"(123456789012345678901234567890\r\n"),
    ("null", b"_\r\n"),
    ("nil set", b"~-1\r\n"),
]


def fill(c):
    """One node with one flow, every key of both present, and a zone."""
    f = "flowdb:flows:%s:" % UID
    c.sadd("flowdb:flows", UID)
    c.set(f + "macaddr", MAC)
    c.set(f + "policy", "policy:web")
    c.hset("policy:web", mapping={"emit": "Web", "best:down_rate": 1, "best:up_rate": 2})
    c.rpush(f + "connections", "tcp,10.0.0.2,999,10.0.0.1,80")
    c.hset(f + "stat:up", mapping={"bytes": 10, "rate_bps": 11})
    c.hset(f + "stat:down", mapping={"bytes": 20, "rate_bps": 21})
    c.set(f + "policy:active:up", "best")
    c.set(f + "policy:active:down", "best")
    c.sadd("nodedb:nodeset", MAC)
    c.set("nodedb:mac:%s:name" % MAC, "pc")
    c.sadd("flowdb:nodes:" + MAC, UID)
    c.set("settings:max_zone_id", "3")
    c.hset("settings:zone:1", mapping={"name": "7a31", "bw:up": "5"})


def alone(value, args):
    return value


def first_element(value, args):
    """The answer an array whose first element is `value`: one per key of an MGET, one for a SORT."""
    n = max(1, len(args) - 1) if args[0].upper() == b"MGET" else 2
    return b"*%d\r\n" % n + value + bulk(MAC.encode()) * (n - 1)


ZONE_PUT = json.dumps({"zones": [{"ZoneID": 1, "name": "x"}]}).encode()
NODE_PUT = json.dumps({"UI": {"a": 1}}).encode()
# (request, the command whose answer is replaced (its name and first argument), how the value is placed)
CASES = [
    (("GET", "/api/nodes", None), (b"SORT_RO", b"nodedb:nodeset"), alone),  # the listing's own answer
    (("GET", "/api/nodes", None), (b"SORT_RO", b"nodedb:nodeset"), first_element),
    (("GET", "/api/nodes", None), (b"MGET", None), alone),  # a pipelined read
    (("GET", "/api/nodes", None), (b"MGET", None), first_element),
    (("GET", "/api/flows", None), (b"HMGET", b"flowdb:flows:%s:stat:up" % UID.encode()), alone),
    (("GET", "/api/zones", None), (b"GET", b"settings:max_zone_id"), alone),
    (("PUT", "/api/zones", ZONE_PUT), (b"GET", b"settings:max_zone_id"), alone),  # a write's own read
    (("PUT", "/api/zones", ZONE_PUT), (b"EXEC", None), alone),  # the transaction's answer
    (("PUT", "/api/nodes?mac=" + MAC, NODE_PUT), (b"SET", None), alone),  # a single write
]


def replacing(command, value, place):
    name, first = command

    def answer(args):
        if args[0].upper() == name and (first is None or args[1:2] == [first]):
            return place(value, args)
        return None
    return answer


def every_key(store):
    return {k: store.dump(k) for k in store.keys("*")}


@pytest.mark.parametrize("request_,command,place", CASES,
                         ids=["%s %s at %s %s" % (c[0][0], c[0][1], c[1][0].decode(), c[2].__name__) for c in CASES])
def test_each_resp3_type_is_refused(store, redis_server, start_daemon, tmpdir_path, request_, command, place):
    fill(store)
    proxy = AnswerProxy(redis_server.sock, os.path.join(tmpdir_path, "resp3-proxy.sock"))
    try:
        d = start_daemon(redis_sock=proxy.path)
        method, path, doc = request_

        def send():
            return d.request(method, path, doc or b"", "application/json" if doc else None)
        before = every_key(store)
        for name, value in RESP3:
            proxy.commands = []
            proxy.answer = replacing(command, value, place)
            r = send()
            assert any(replacing(command, b"x", alone)(a) for a in proxy.commands), (name, proxy.commands)
            assert r.stdout == PAGE_500_REDIS, (name, r)
            assert every_key(store) == before, name
            assert d.alive(), name
        # the connections the refused answers left are replaced: the same request goes through
        proxy.answer = lambda args: None
        r = send()
        assert r.status == 200 and r.stdout.startswith(JSON_HEADER), r
    finally:
        proxy.close()
