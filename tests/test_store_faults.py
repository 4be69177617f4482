"""Store faults: the Redis server killed during long listings and while idle, then back.

The daemon answers with its failure replies (a reply is whole, the 500 page,
or a streamed listing broken off without an end), never crashes, and serves
again once the store is back."""
import json
import os
import random
import signal
import sys
import threading
import time

import pytest

from conftest import ROOT, load_sample
from figures import figures, scaled  # noqa: F401  (fixture)
from replies import JSON_HEADER, PAGE_500_REDIS, normalized, page_500

sys.path.insert(0, os.path.join(ROOT, "bench"))
import gen_store  # noqa: E402

pytestmark = pytest.mark.reliability

PAGE_500_TAGS = page_500(b"Failed to get tag list.")
EVENTS = JSON_HEADER + b'{"flows":{"link":{"uri":"/api/events/flows","rel":"/api/help/events/flows"}}}'
SEED = int(os.environ.get("VUMOQ_SEED", time.time_ns() % 1000000))


def no_epochs(doc):
    """`doc` without its clock members, which differ from one reply to the next."""
    if isinstance(doc, dict):
        return {k: no_epochs(v) for k, v in doc.items() if k not in ("epoch", "epoch_last_change")}
    if isinstance(doc, list):
        return [no_epochs(v) for v in doc]
    return doc


# ---- killed during a long listing ----

def big_flows(client):
    gen_store.generate(client, 4000, 2000, seed=2)


def many_zones(client):
    client.flushall()
    client.set("settings:max_zone_id", "100000")
    for zid in range(0, 100001, 2000):
        client.hset("settings:zone:%d" % zid, mapping={"name": ("zone %d" % zid).encode().hex(), "bw:up": zid,
                                                        "bw:down": 7, "weight:up": 1, "weight:down": 2})


# resource, store filler, member of the reply
LISTINGS = [
    ("/api/flows", big_flows, "flows"),
    ("/api/nodes", big_flows, "nodes"),
    ("/api/rates", big_flows, "rates"),
    ("/api/zones", many_zones, "zones"),
]


@pytest.mark.parametrize("path,fill,member", LISTINGS, ids=[r[0] for r in LISTINGS])
def test_store_killed_during_a_long_listing(start_daemon, lost_store, figures, path, fill, member):
    srv = lost_store
    fill(srv.client())
    d = start_daemon(redis_sock=srv.sock, args=["--log-level", "6"])
    # The shortest of three: a listing slowed by a busy machine would put
    # the kills after the end of most listings.
    lengths = []
    for _ in range(3):
        t = time.monotonic()
        full = no_epochs(json.loads(d.request("GET", path).body)[member])
        lengths.append(time.monotonic() - t)
    length = min(lengths)
    assert len(full) > 20
    rng = random.Random(SEED)
    shortened = []
    runs = scaled(3, 15)
    # A kill that comes after the reply is complete leaves a whole reply:
    # the runs go on until some were cut short.
    for run in range(3 * runs):
        if run >= runs and any(n < len(full) for n in shortened):
            break
        got = {}

        def ask_listing():
            try:
                got["r"] = d.request("GET", path, timeout=60)
            except ConnectionError as e:
                got["cut"] = e  # the reply broke off: no end of the request

        asker = threading.Thread(target=ask_listing)
        asker.start()
        time.sleep(rng.uniform(0.05, 0.6) * length)
        srv.stop(signal.SIGKILL)
        asker.join(60)
        r = got.get("r")
        what = "run %d, seed %d: %r" % (run, SEED, r or got)
        if r is None:
            # a streamed listing that had started: never a well-formed shorter one
            assert "cut" in got and path != "/api/zones", what
            shortened.append(-1)
        elif r.stdout == PAGE_500_REDIS:
            shortened.append(0)  # the store went before the first byte of the reply
        else:
            # a complete reply is the whole listing
            assert r.status == 200 and r.stdout.startswith(JSON_HEADER), what
            assert no_epochs(json.loads(r.body)[member]) == full, what
            shortened.append(len(full))
        assert d.alive()
        # while it is down every request fails the same way, and none crashes
        r = d.request("GET", path)
        assert r.stdout == PAGE_500_REDIS, r
        srv.start()
        fill(srv.client())
        assert no_epochs(json.loads(d.request("GET", path).body)[member]) == full
    # The kills came during the listings: some replies failed.
    assert any(n < len(full) for n in shortened), shortened
    assert d.alive()
    figures("store killed during %s (%d elements, %.2f s): %d runs, replies of %s elements, all served again after "
            "the restart" % (path, len(full), length, len(shortened), shortened))


# ---- stopped or killed while idle, then back ----

NEW_MAC = "02:00:00:00:00:99"


def requests_of(store):
    """(method, path, body, reply while the store is down) for every resource that reads or writes the store."""
    uid = sorted(store.smembers("flowdb:flows"))[0].decode()
    mac = sorted(store.smembers("nodedb:nodeset"))[0].decode()
    ip = sorted(store.smembers("nodedb:mac:%s:ipaddr" % mac))[0].decode()
    zone0 = {k.decode(): v.decode() for k, v in store.hgetall("settings:zone:0").items()}
    put_zone0 = json.dumps({"zones": [{"ZoneID": 0, "name": bytes.fromhex(zone0["name"]).decode(),
                                       **{k: int(zone0[k]) for k in ("bw:up", "bw:down", "weight:up",
                                                                     "weight:down")}}]})
    return [
        ("GET", "/api/flows", None, PAGE_500_REDIS),
        ("GET", "/api/flows?mac=" + mac, None, PAGE_500_REDIS),
        ("GET", "/api/flows?ip=" + ip, None, PAGE_500_REDIS),
        ("GET", "/api/flows?uid=" + uid, None, PAGE_500_REDIS),
        ("GET", "/api/nodes", None, PAGE_500_REDIS),
        ("GET", "/api/nodes?ip=" + ip, None, PAGE_500_REDIS),
        ("GET", "/api/nodes?mac=" + mac, None, PAGE_500_REDIS),
        ("PUT", "/api/nodes?mac=" + NEW_MAC, '{"UI":{"k":1}}', PAGE_500_REDIS),
        ("PUT", "/api/nodes", json.dumps({"Pipeline": {"uid": NEW_MAC}, "UI": {"k": 1, "ZoneID": 1}}),
         PAGE_500_REDIS),
        ("GET", "/api/zones", None, PAGE_500_REDIS),
        ("GET", "/api/zones?zoneid=1", None, PAGE_500_REDIS),
        ("PUT", "/api/zones", put_zone0, PAGE_500_REDIS),
        ("PUT", "/api/zones", '{"zones":[{"ZoneID":2,"name":"x"}]}', PAGE_500_REDIS),
        ("DELETE", "/api/zones", '{"zones":[{"ZoneID":0}]}', PAGE_500_REDIS),
        ("GET", "/api/policies", None, PAGE_500_TAGS),
        ("GET", "/api/blocked", None, PAGE_500_REDIS),
        ("GET", "/api/bw_config", None, PAGE_500_REDIS),
        ("GET", "/api/events", None, EVENTS),
    ]


def seen(path, r):
    """A reply as compared before and after a restart: the blocked lists follow the store's key order, which a
    reload changes, so they are compared as sets."""
    out = normalized(r.stdout)
    if path == "/api/blocked" and r.status == 200:
        doc = json.loads(r.body)
        return {k: sorted(json.dumps(v) for v in vs) for k, vs in doc.items()}
    return out


def ask(d, method, path, body):
    if body is None:
        return d.request(method, path)
    return d.request(method, path, body.encode(), "application/json")


def test_store_down_then_back(start_daemon, lost_store, figures):
    srv = lost_store
    load_sample(srv.sock)
    table = requests_of(srv.client())
    d = start_daemon(redis_sock=srv.sock)
    ask(d, "PUT", "/api/nodes?mac=" + NEW_MAC, '{"UI":{"k":1}}')  # the node that the PUTs rewrite
    before = [seen(p, ask(d, m, p, b)) for m, p, b, _ in table]
    cycles = scaled(4, 20)
    for cycle in range(cycles):
        # alternately killed outright and stopped in order
        srv.stop(signal.SIGKILL if cycle % 2 == 0 else signal.SIGTERM)
        for _ in range(2):
            for method, path, body, down in table:
                r = ask(d, method, path, body)
                assert r.stdout == down, "store down, cycle %d: %s %s -> %r" % (cycle, method, path, r)
        assert d.alive()
        srv.start()
        load_sample(srv.sock)
        ask(d, "PUT", "/api/nodes?mac=" + NEW_MAC, '{"UI":{"k":1}}')
        after = [seen(p, ask(d, m, p, b)) for m, p, b, _ in table]
        for (method, path, _, _), a, b in zip(table, before, after):
            assert a == b, "store back, cycle %d: %s %s" % (cycle, method, path)
    assert "(NOTICE): Reconnecting to Redis server" in d.log()
    figures("store stopped or killed while idle: %d cycles of %d requests while down (each its failure reply) and "
            "again once back (each as before)" % (cycles, len(table)))
